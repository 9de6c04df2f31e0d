#!/usr/bin/python3
"""Counts over the sources of src/ from universal-ctags' function tags:
functions (definitions) with 8 or more parameters, the longest function,
and `int& ier` status out-parameters (declarations and definitions).
Usage: scripts/signature_counts.py [src]"""
import re
import subprocess
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "src"
tags = subprocess.run(["ctags", "-R", "--c++-kinds=f", "--fields=+Sne", "-f", "-", root],
                      capture_output=True, text=True, check=True).stdout


def params(sig):
    inner = sig.strip()[1:-1]
    depth, count, any_text = 0, 1, False
    for c in inner:
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        elif c == "," and depth == 0:
            count += 1
        if not c.isspace():
            any_text = True
    return count if any_text and inner.strip() != "void" else 0


many, longest = [], (0, "")
for line in tags.splitlines():
    if line.startswith("!"):
        continue
    name, path = line.split("\t")[:2]
    fields = dict(f.split(":", 1) for f in line.split("\t")[3:] if ":" in f)
    sig, start, end = fields.get("signature", "()"), int(fields.get("line", 0)), int(fields.get("end", 0))
    n = params(sig)
    if n >= 8:
        many.append((n, f"{path}:{start} {name}"))
    if end - start + 1 > longest[0]:
        longest = (end - start + 1, f"{path}:{start} {name}")
ier = subprocess.run(["grep", "-rn", "int& ier", root], capture_output=True, text=True).stdout
print(f"functions with 8+ parameters: {len(many)}")
for n, where in sorted(many, reverse=True):
    print(f"  {n:2d} {where}")
print(f"int& ier: {len(ier.splitlines())}")
print(f"longest function: {longest[0]} lines, {longest[1]}")
