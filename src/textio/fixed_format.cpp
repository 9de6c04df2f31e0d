/*
 * Turns a layout string and a list of values into text lines. Parser reads the layout into a tree
 * of Node values, Writer walks that tree and takes one value for each data field, and the edit_
 * functions format single fields that end in the shared width check of fit. format_fixed joins
 * these steps and walks the tree again while values remain; the put_ functions send its result to
 * an output unit. Malformed layouts and values of the wrong kind throw std::logic_error, while a
 * number too wide for its field only prints asterisks.
 */
#include "textio/fixed_format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "textio/units.h"

namespace torva {
namespace {

// One element of a parsed layout. For x, w is the number of blanks and repeat stays 1, so 3X is
// one node of width 3; for data fields and groups the leading count goes into repeat. Literal text
// is copied into the node, so the tree does not depend on the layout string.
struct Node {
    enum class Kind { x, a, i, f, e, g, lit, slash, group };
    Node() = default;
    explicit Node(Kind k) : kind(k) {}
    Kind kind = Kind::x;
    int repeat = 1;
    int w = 0;
    int d = 0;
    std::string text;
    std::vector<Node> children;
    bool is_data() const { return kind == Kind::a || kind == Kind::i || kind == Kind::f ||
                                  kind == Kind::e || kind == Kind::g; }
};

// Recursive descent over the layout, with p_ as the single read position. The view s_ is not
// owned, so the layout must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}
    Node parse() {
        skip();
        expect('(');
        Node root(Node::Kind::group);
        root.children = list();
        expect(')');
        return root;
    }

private:
    // Reads elements up to a closing parenthesis or the end of the text and consumes neither: the
    // caller's expect(')') steps over the one and throws on the other. Commas are merely skipped,
    // so they are optional between elements.
    std::vector<Node> list() {
        std::vector<Node> out;
        for (;;) {
            skip();
            if (p_ >= s_.size() || s_[p_] == ')') return out;
            if (s_[p_] == ',') { ++p_; continue; }
            if (s_[p_] == '/') { ++p_; out.push_back(Node(Node::Kind::slash)); continue; }
            if (s_[p_] == '\'' || s_[p_] == '"') { out.push_back(literal()); continue; }
            // The count comes before the letter, and -1 marks its absence so that an explicit 0
            // stays distinct: 0(...) is a group that runs zero times. A count in front of a slash
            // or a quote ends in bad().
            int n = number(-1);
            skip();
            if (p_ >= s_.size()) bad();
            // The cast matters because toupper is undefined for negative char values.
            char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s_[p_])));
            if (c == '(') {
                ++p_;
                Node g(Node::Kind::group);
                g.repeat = n < 0 ? 1 : n;
                g.children = list();
                expect(')');
                out.push_back(std::move(g));
                continue;
            }
            if (c == 'X') {
                ++p_;
                Node x(Node::Kind::x);
                x.w = n < 0 ? 1 : n;
                out.push_back(x);
                continue;
            }
            ++p_;
            Node e;
            switch (c) {
                // A missing width becomes 0, which edit takes as "the whole text" for A.
                case 'A': e.kind = Node::Kind::a; e.w = number(0); break;
                case 'I': e.kind = Node::Kind::i; e.w = number(0); break;
                case 'F': e.kind = Node::Kind::f; break;
                case 'E': e.kind = Node::Kind::e; break;
                case 'G': e.kind = Node::Kind::g; break;
                default: bad();
            }
            if (e.kind == Node::Kind::f || e.kind == Node::Kind::e || e.kind == Node::Kind::g) {
                e.w = number(0);
                expect('.');
                e.d = number(0);
            }
            e.repeat = n < 0 ? 1 : n;
            out.push_back(e);
        }
    }
    Node literal() {
        const char q = s_[p_++];
        Node l(Node::Kind::lit);
        for (;;) {
            if (p_ >= s_.size()) bad();
            if (s_[p_] == q) {
                // A doubled quote inside a literal stands for one quote character: 'it''s' gives
                // it's.
                if (p_ + 1 < s_.size() && s_[p_ + 1] == q) { l.text += q; p_ += 2; continue; }
                ++p_;
                return l;
            }
            l.text += s_[p_++];
        }
    }
    int number(int dflt) {
        skip();
        if (p_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[p_]))) return dflt;
        int n = 0;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) n = n * 10 + (s_[p_++] - '0');
        return n;
    }
    void skip() { while (p_ < s_.size() && s_[p_] == ' ') ++p_; }
    void expect(char c) {
        skip();
        if (p_ >= s_.size() || s_[p_] != c) bad();
        ++p_;
    }
    [[noreturn]] void bad() { throw std::logic_error("bad layout: " + std::string(s_)); }
    std::string_view s_;
    std::size_t p_ = 0;
};

// Walks the tree and builds the output. line_ holds the line in progress and reaches out_ only
// through end_line, so end_line must run before take or the last line is lost. The items are only
// viewed and must outlive the writer.
class Writer {
public:
    Writer(std::span<const FmtItem> items) : items_(items) {}

    // Runs nodes[from..]; returns false once an edit descriptor finds no value.
    bool run(const std::vector<Node>& nodes, std::size_t from = 0) {
        for (std::size_t at = from; at < nodes.size(); ++at) {
            const Node& n = nodes[at];
            for (int r = 0; r < n.repeat; ++r) {
                switch (n.kind) {
                    case Node::Kind::group:
                        if (!run(n.children)) return false;
                        break;
                    case Node::Kind::x: line_.append(static_cast<std::size_t>(n.w), ' '); break;
                    case Node::Kind::lit: line_ += n.text; break;
                    case Node::Kind::slash: end_line(); break;
                    default:
                        // Output stops at the first field without a value, yet literals and blanks
                        // before it are already written: 3(I2,',') with the values 1 and 2 gives "
                        // 1, 2,".
                        if (next_ >= items_.size()) return false;
                        edit(n, items_[next_++]);
                }
            }
        }
        return true;
    }
    void end_line() {
        out_ += line_;
        out_ += '\n';
        line_.clear();
    }
    bool more() const { return next_ < items_.size(); }
    std::size_t used() const { return next_; }
    std::string take() { return std::move(out_); }

private:
    void edit(const Node& n, const FmtItem& it) {
        using K = FmtItem::Kind;
        switch (n.kind) {
            case Node::Kind::a: {
                if (it.kind != K::text) throw std::logic_error("A edit needs text");
                // Text that is too long keeps its first w characters instead of turning into
                // asterisks, and shorter text is padded on the left.
                if (n.w == 0 || static_cast<int>(it.s.size()) == n.w) line_ += it.s;
                else if (static_cast<int>(it.s.size()) > n.w) line_ += it.s.substr(0, static_cast<std::size_t>(n.w));
                else line_ += std::string(static_cast<std::size_t>(n.w) - it.s.size(), ' ') + it.s;
                break;
            }
            case Node::Kind::i:
                if (it.kind != K::integer) throw std::logic_error("I edit needs an integer");
                line_ += edit_i(it.i, n.w);
                break;
            default: {
                double v = it.kind == K::real ? it.d : static_cast<double>(it.i);
                if (it.kind == K::text) throw std::logic_error("real edit needs a number");
                if (n.kind == Node::Kind::f) line_ += edit_f(v, n.w, n.d);
                else if (n.kind == Node::Kind::e) line_ += edit_e(v, n.w, n.d);
                else line_ += edit_g(v, n.w, n.d);
            }
        }
    }
    std::span<const FmtItem> items_;
    std::size_t next_ = 0;
    std::string line_;
    std::string out_;
};

std::string stars(int w) { return std::string(static_cast<std::size_t>(w), '*'); }

// Right-justifies s in w columns, or fills the field with asterisks when it does not fit, so a
// number is never shown cut.
std::string fit(std::string s, int w) {
    if (static_cast<int>(s.size()) > w) return stars(w);
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

}  // namespace

std::string edit_i(std::int64_t v, int w) { return fit(std::to_string(v), w); }

// Fixed notation with d decimals. With w = 4 and d = 2, -0.25 is first "-0.25", five characters,
// and then fits as "-.25".
std::string edit_f(double v, int w, int d) {
    if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"), w);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%#.*f", d, v);  // '#': the point stays when d = 0
    std::string s(buf);
    if (static_cast<int>(s.size()) > w) {
        // The leading zero of a value below 1 is optional and dropped first.
        std::size_t z = s[0] == '-' ? 1 : 0;
        if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
    }
    return fit(s, w);
}

// Shifts C's d.ddd form one place to get a mantissa below 1. For 1234.0 with d = 4, snprintf gives
// 1.234e+03; the digits become 1234 and the exponent 3 + 1, hence 0.1234E+04.
std::string edit_e(double v, int w, int d) {
    if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"), w);
    // 0.ddd...E+ee: the mantissa below 1 with d digits.
    int expo = 0;
    std::string digits(static_cast<std::size_t>(d), '0');
    if (v != 0.0) {
        char buf[512];
        // snprintf rounds before the digits are taken, so a carry is already in the exponent:
        // 9.9996 with d = 4 becomes 1.000e+01 and prints as 0.1000E+02.
        std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(v));
        std::string s(buf);  // m.mmmme+xx
        const auto epos = s.find('e');
        digits = s.substr(0, 1) + (d > 1 ? s.substr(2, static_cast<std::size_t>(d - 1)) : "");
        expo = std::atoi(s.c_str() + epos + 1) + 1;
    }
    char ebuf[16];
    // A three-digit exponent drops the letter E, so the exponent part keeps its four characters:
    // E+99, then +100.
    if (std::abs(expo) <= 99) std::snprintf(ebuf, sizeof ebuf, "E%c%02d", expo < 0 ? '-' : '+', std::abs(expo));
    else std::snprintf(ebuf, sizeof ebuf, "%c%03d", expo < 0 ? '-' : '+', std::abs(expo));
    // Negative zero prints without a sign.
    std::string sign = std::signbit(v) && v != 0.0 ? "-" : "";
    std::string s = sign + "0." + digits + ebuf;
    if (static_cast<int>(s.size()) > w) s = sign + "." + digits + ebuf;
    return fit(s, w);
}

// Shows d significant digits, in fixed notation when the rounded magnitude allows it and otherwise
// through edit_e, as for zero. For 3.14159 with w = 12 and d = 5, k is 1, so edit_f gets width 8
// and 4 decimals and gives "  3.1416"; four blanks then fill the exponent's place.
std::string edit_g(double v, int w, int d) {
    if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"), w);
    if (v != 0.0) {
        char buf[512];
        // The range test uses the rounded value: 99999.7 with d = 5 rounds to 1.0000e+05, so k = 6
        // exceeds d and the E form is used.
        std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(v));
        const int e10 = std::atoi(std::strchr(buf, 'e') + 1);
        const int k = e10 + 1;  // 10^(k-1) <= |rounded v| < 10^k
        if (k >= 0 && k <= d) return edit_f(v, w - 4, d - k) + "    ";
    }
    return edit_e(v, w, d);
}

std::string format_fixed(std::string_view layout, std::span<const FmtItem> items) {
    const Node root = Parser(layout).parse();
    // Output that outlasts the layout starts a new line and goes on from the
    // last top-level group (its repeat count included) to the end of the
    // layout, or from the start when the layout has no group.
    std::size_t revert = 0;
    for (std::size_t k = 0; k < root.children.size(); ++k)
        if (root.children[k].kind == Node::Kind::group) revert = k;
    Writer wr(items);
    std::size_t before = wr.used();
    bool complete = wr.run(root.children);
    // With (I3,2(F6.2)) and four values, the first line takes three and the second restarts at the
    // group for the fourth.
    while (complete && wr.more()) {
        // A pass that used no value would repeat forever, so it throws.
        if (wr.used() == before)
            throw std::logic_error("layout without edit descriptors to repeat: " + std::string(layout));
        before = wr.used();
        wr.end_line();
        complete = wr.run(root.children, revert);
    }
    wr.end_line();
    return wr.take();
}

std::string format_fixed(std::string_view layout, std::initializer_list<FmtItem> items) {
    return format_fixed(layout, std::span<const FmtItem>(items.begin(), items.size()));
}

// The text is complete before the unit is touched, so a layout error throws with nothing written.
void put_fixed(int unit, std::string_view layout, std::span<const FmtItem> items) {
    units::put_text(unit, format_fixed(layout, items));
}

void put_fixed(int unit, std::string_view layout, std::initializer_list<FmtItem> items) {
    put_fixed(unit, layout, std::span<const FmtItem>(items.begin(), items.size()));
}

std::string format_fixed_ints(std::string_view layout, std::span<const int> values) {
    const std::vector<FmtItem> items(values.begin(), values.end());
    return format_fixed(layout, items);
}

void put_fixed_ints(int unit, std::string_view layout, std::span<const int> values) {
    units::put_text(unit, format_fixed_ints(layout, values));
}

int fixed_items_per_line(std::string_view layout) {
    const Node root = Parser(layout).parse();
    int per = 0;
    for (const Node& n : root.children) {
        // A group makes later lines restart there instead of at the beginning, and a slash spreads
        // one pass over several lines, so neither has a fixed count per line.
        if (n.kind == Node::Kind::group || n.kind == Node::Kind::slash) return 0;
        if (n.is_data()) per += n.repeat;
    }
    return per;
}

}  // namespace torva
