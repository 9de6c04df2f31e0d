// The answers of one run of the dialogue, one per line in the order of its
// questions: the one place the tests (and the benchmarks) write that order.
// The defaults make analysis 1 of 2 groups with automatic starts on a 20 x 3
// file. A field may hold answers the dialogue refuses before the one it
// takes, one per line ("0\n4\n2" for the menu); the questions that follow
// depend on the last of them.
#pragma once

#include <string>
#include <vector>

namespace torva::testing {

struct Answers {
    std::string mode = "1";  // the menu: 1 one g, 2 a range of g, 3 the bootstrap
    std::string data = "d.dat", report = "run.out", script = "run.m", model = "run.model";
    std::string rows = "20", cols = "3", use = "3";
    std::vector<std::string> column_list;  // asked when use differs from cols
    std::string transpose = "0", factors = "1", scale = "0";
    std::string groups = "2", gmax = "3";  // g (analyses 1 and 3) or the smallest g; gmax: analysis 2
    std::string bootfile = "boot.txt", nboot = "0";
    std::string ncov = "2", start = "3", dopt = "0";  // dopt: asked with unrestricted matrices
    std::string tdist = "n", nuopt = "2";
    std::vector<std::string> nus = {"5", "5"};  // options 1 and 2: one per component asked; 3: the first
    std::string nrand = "2", psub = "100", nkmean = "2", loadings = "0";
    std::vector<std::string> seeds = {"1", "2", "3"};

    std::vector<std::string> list() const {
        auto last = [](const std::string& a) { return a.empty() ? '\0' : a.back(); };
        const char m = last(mode);
        std::vector<std::string> a = {mode, data, report, script, model, rows, cols, use};
        if (use != cols) a.insert(a.end(), column_list.begin(), column_list.end());
        a.insert(a.end(), {transpose, factors, scale});
        if (m == '1') a.push_back(groups);
        if (m == '2') a.insert(a.end(), {groups, gmax});
        if (m == '3') a.insert(a.end(), {bootfile, nboot, groups});
        a.insert(a.end(), {ncov, start});
        const bool unrestricted = last(ncov) == '2';
        if (last(start) == '1' && unrestricted) a.push_back(dopt);
        a.push_back(tdist);
        if (tdist == "y" || tdist == "Y" || tdist == "yes" || tdist == "YES" ||
            tdist.rfind("yes ", 0) == 0) {
            a.push_back(nuopt);
            const char o = last(nuopt);
            if (o == '1' || o == '2') a.insert(a.end(), nus.begin(), nus.end());
            if (o == '3' && !nus.empty()) a.push_back(nus.front());
        }
        if (last(start) == '3') {
            a.insert(a.end(), {nrand, psub, nkmean});
            if (unrestricted) a.push_back(dopt);
            a.push_back(loadings);
            a.insert(a.end(), seeds.begin(), seeds.end());
        }
        return a;
    }

    std::string text() const {
        std::string s;
        for (const auto& l : list()) s += l + "\n";
        return s;
    }
};

}  // namespace torva::testing
