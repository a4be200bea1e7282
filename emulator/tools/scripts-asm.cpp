// An assembler for the SCRIPTS language of the NCR 53C710 and 53C770, run by the build. It
// turns a program source into a C++ header that the driver and the emulator's tests include.
// For the 53C710: the program's words, the words that hold program addresses (to which the
// driver adds the program's physical address), the words that use each external symbol (to
// which it adds that symbol's address), the exported entry offsets and the words the driver
// patches. For the 53C770 (CHIP 770): one array per AREA, whose address words carry their
// relocation class in their top four bits (the class of the area a label lies in, or of a
// constant such as ABSOLUTE NCB = 0x40000000); the driver's binder adds the base of each.
//
// Usage: ruze-scripts-asm SOURCE HEADER NAMESPACE
//
// Source lines (keywords in any case, ';' starts a comment):
//   EXTERNAL name, ...        symbols the driver binds
//   ENTRY label, ...          labels whose byte offsets are exported as entry_<label>
//   ABSOLUTE name = expr      a constant
//   AT expr                   pad with never-taken JUMPs up to this byte offset
//   PATCH name                export the next instruction's first word index as patch_<name>
//   COPIED UNTIL label        the program up to `label` is also copied elsewhere and run
//                             there: its words that name labels below `label` are listed
//                             again in copy_relocations, for the copy's own displacement
//   label:                    (alone or before an instruction)
//   CHIP 770                  (first) the 53C770: its register names, ids 0-15, the forms below
//   AREA name CLASS n [SIZE bytes]   (53C770) a new program area, offsets from 0; labels in it
//                             are n << 28 + offset; SIZE pads the area to exactly that length
// Instructions:
//   NOP
//   MOVE count, addr, WHEN phase          MOVE FROM offset, WHEN phase
//   MOVE MEMORY count, source, destination
//   MOVE data TO reg   MOVE reg TO SFBR   MOVE SFBR TO reg
//   MOVE reg op data TO reg [WITH CARRY]  (op: | & ^ + ; reg or SFBR on either side)
//   MOVE SHL reg / MOVE SHR reg
//   SELECT [ATN] id, alt   SELECT [ATN] FROM offset, alt
//   WAIT DISCONNECT   WAIT RESELECT alt
//   SET|CLEAR ATN|ACK|TARGET [AND ...]
//   JUMP addr [, cond]   CALL addr [, cond]   RETURN [, cond]   INT code [, cond]
//   53C770: JUMP|CALL REL(label), SELECT ... , REL(label), WAIT RESELECT REL(label)
//   (a displacement from the next instruction, in the same area), INTFLY code [, cond],
//   SET|CLEAR CARRY, MOVE reg op SFBR TO reg, cond IF [NOT] CARRY; a memory move's
//   source and destination must agree in their low two bits.
// cond: WHEN|IF [NOT] phase | data [AND MASK m] | phase AND data [AND MASK m]
//   (WHEN waits for a valid phase; a mask bit set leaves that bit out of the compare).
// Phases: DATA_OUT DATA_IN CMD STATUS MSG_OUT MSG_IN.
// Expressions: numbers, labels, externals and constants joined by + and -; at most one
// label or external each.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Value {
    int64_t n = 0;
    enum Kind { absolute, label, external } kind = absolute;
    std::string symbol;
};

struct Word {
    uint32_t v = 0;
    Value::Kind kind = Value::absolute;
    std::string symbol;
};

struct Statement {
    int line = 0;
    int area = -1;
    std::vector<std::string> tokens;
    uint32_t offset = 0;   // byte offset in the program
    unsigned words = 0;
    uint32_t pad_to = 0;   // AT
    bool is_pad = false;
};

struct Assembler {
    std::string file;
    std::map<std::string, uint32_t> labels;
    std::map<std::string, int64_t> constants;
    std::vector<std::string> externals, entries;
    std::map<std::string, std::vector<unsigned>> uses;
    std::vector<std::pair<std::string, unsigned>> patches;
    std::vector<Word> out;
    std::vector<Statement> program;
    int errors = 0;
    int line = 0;
    bool final_pass = false;
    std::string copied_until;
    // The 53C770's areas.
    struct Area { std::string name; unsigned cls = 0; uint32_t size = 0; size_t first_word = 0, words = 0; };
    bool c770 = false;
    std::vector<Area> areas;
    std::map<std::string, int> label_area;
    int cur_area = -1;
    uint32_t cur_offset = 0;   // the instruction being assembled (final pass)

    void error(const std::string& m) {
        fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, m.c_str());
        errors++;
    }

    static std::string upper(std::string s) {
        for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
        return s;
    }

    static std::vector<std::string> tokenize(const std::string& text) {
        std::vector<std::string> t;
        for (size_t i = 0; i < text.size();) {
            char c = text[i];
            if (c == ';') break;
            if (isspace(static_cast<unsigned char>(c))) {
                i++;
                continue;
            }
            if (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
                size_t j = i;
                while (j < text.size() && (isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '.')) j++;
                t.push_back(text.substr(i, j - i));
                i = j;
                continue;
            }
            t.push_back(std::string(1, c));
            i++;
        }
        return t;
    }

    // Cursor over one statement's tokens.
    struct Cursor {
        const std::vector<std::string>& t;
        size_t i = 0;
        bool done() const { return i >= t.size(); }
        std::string peek() const { return done() ? "" : upper(t[i]); }
        std::string raw() const { return done() ? "" : t[i]; }
        bool accept(const std::string& k) {
            if (peek() == k) return i++, true;
            return false;
        }
    };

    bool expect(Cursor& c, const std::string& k) {
        if (c.accept(k)) return true;
        error("expected " + k + (c.done() ? " at end of line" : " before '" + c.raw() + "'"));
        return false;
    }

    std::optional<int64_t> number(const std::string& s) {
        char* end = nullptr;
        long long v = strtoll(s.c_str(), &end, 0);
        if (end && *end == 0) return v;
        return std::nullopt;
    }

    // An expression; `final` pass resolves labels (the first pass only sizes).
    Value expression(Cursor& c, bool final) {
        Value v;
        int sign = 1;
        bool first = true;
        for (;;) {
            if (!first) {
                if (c.accept("+")) sign = 1;
                else if (c.accept("-")) sign = -1;
                else break;
            }
            first = false;
            std::string tok = c.raw();
            if (tok.empty()) {
                error("expression expected");
                return v;
            }
            c.i++;
            if (auto n = number(tok)) {
                v.n += sign * *n;
                continue;
            }
            if (constants.count(tok)) {
                v.n += sign * constants[tok];
                continue;
            }
            Value::Kind k;
            int64_t base = 0;
            bool is_ext = std::find(externals.begin(), externals.end(), tok) != externals.end();
            if (is_ext) {
                k = Value::external;
            } else if (labels.count(tok)) {
                k = Value::label;
                base = labels[tok];
                if (c770 && label_area.count(tok) && label_area[tok] >= 0) base += int64_t(areas[label_area[tok]].cls) << 28;
            } else if (!final) {
                k = Value::label;   // defined further down
            } else {
                error("unknown symbol " + tok);
                continue;
            }
            if (v.kind != Value::absolute || sign < 0) {
                error("only one address, added, in an expression: " + tok);
                continue;
            }
            v.kind = k;
            v.symbol = tok;
            v.n += base;
        }
        return v;
    }

    std::optional<unsigned> phase(const std::string& p) {
        static const std::map<std::string, unsigned> phases = {
            {"DATA_OUT", 0}, {"DATA_IN", 1}, {"CMD", 2}, {"STATUS", 3}, {"MSG_OUT", 6}, {"MSG_IN", 7}};
        auto it = phases.find(p);
        if (it == phases.end()) return std::nullopt;
        return it->second;
    }

    std::optional<unsigned> reg(const std::string& r) {
        static const std::map<std::string, unsigned> regs = {
            {"SCNTL0", 0x00}, {"SCNTL1", 0x01}, {"SDID", 0x02}, {"SIEN", 0x03}, {"SCID", 0x04},
            {"SXFER", 0x05}, {"SODL", 0x06}, {"SOCL", 0x07}, {"SFBR", 0x08}, {"SIDL", 0x09},
            {"SBDL", 0x0a}, {"SBCL", 0x0b}, {"DSTAT", 0x0c}, {"SSTAT0", 0x0d}, {"SSTAT1", 0x0e},
            {"SSTAT2", 0x0f}, {"DSA0", 0x10}, {"DSA1", 0x11}, {"DSA2", 0x12}, {"DSA3", 0x13},
            {"CTEST0", 0x14}, {"CTEST1", 0x15}, {"CTEST2", 0x16}, {"CTEST3", 0x17}, {"CTEST4", 0x18},
            {"CTEST5", 0x19}, {"CTEST6", 0x1a}, {"CTEST7", 0x1b}, {"TEMP0", 0x1c}, {"TEMP1", 0x1d},
            {"TEMP2", 0x1e}, {"TEMP3", 0x1f}, {"DFIFO", 0x20}, {"ISTAT", 0x21}, {"CTEST8", 0x22},
            {"LCRC", 0x23}, {"DBC0", 0x24}, {"DBC1", 0x25}, {"DBC2", 0x26}, {"DCMD", 0x27},
            {"DNAD0", 0x28}, {"DNAD1", 0x29}, {"DNAD2", 0x2a}, {"DNAD3", 0x2b}, {"DSP0", 0x2c},
            {"DSP1", 0x2d}, {"DSP2", 0x2e}, {"DSP3", 0x2f}, {"DSPS0", 0x30}, {"DSPS1", 0x31},
            {"DSPS2", 0x32}, {"DSPS3", 0x33}, {"SCRATCH0", 0x34}, {"SCRATCH1", 0x35},
            {"SCRATCH2", 0x36}, {"SCRATCH3", 0x37}, {"DMODE", 0x38}, {"DIEN", 0x39}, {"DWT", 0x3a},
            {"DCNTL", 0x3b}};
        static const std::map<std::string, unsigned> regs770 = {
            {"SCNTL0", 0x00}, {"SCNTL1", 0x01}, {"SCNTL2", 0x02}, {"SCNTL3", 0x03}, {"SCID", 0x04},
            {"SXFER", 0x05}, {"SDID", 0x06}, {"GPREG", 0x07}, {"SFBR", 0x08}, {"SOCL", 0x09},
            {"SSID", 0x0a}, {"SBCL", 0x0b}, {"DSTAT", 0x0c}, {"SSTAT0", 0x0d}, {"SSTAT1", 0x0e},
            {"SSTAT2", 0x0f}, {"DSA0", 0x10}, {"DSA1", 0x11}, {"DSA2", 0x12}, {"DSA3", 0x13},
            {"ISTAT", 0x14}, {"CTEST0", 0x18}, {"CTEST1", 0x19}, {"CTEST2", 0x1a}, {"CTEST3", 0x1b},
            {"TEMP0", 0x1c}, {"TEMP1", 0x1d}, {"TEMP2", 0x1e}, {"TEMP3", 0x1f}, {"DFIFO", 0x20},
            {"CTEST4", 0x21}, {"CTEST5", 0x22}, {"CTEST6", 0x23}, {"DBC0", 0x24}, {"DBC1", 0x25},
            {"DBC2", 0x26}, {"DCMD", 0x27}, {"DNAD0", 0x28}, {"DNAD1", 0x29}, {"DNAD2", 0x2a},
            {"DNAD3", 0x2b}, {"DSP0", 0x2c}, {"DSP1", 0x2d}, {"DSP2", 0x2e}, {"DSP3", 0x2f},
            {"DSPS0", 0x30}, {"DSPS1", 0x31}, {"DSPS2", 0x32}, {"DSPS3", 0x33}, {"SCRATCHA0", 0x34},
            {"SCRATCHA1", 0x35}, {"SCRATCHA2", 0x36}, {"SCRATCHA3", 0x37}, {"DMODE", 0x38},
            {"DIEN", 0x39}, {"SBR", 0x3a}, {"DCNTL", 0x3b}, {"ADDER0", 0x3c}, {"ADDER1", 0x3d},
            {"ADDER2", 0x3e}, {"ADDER3", 0x3f}, {"SIEN0", 0x40}, {"SIEN1", 0x41}, {"SIST0", 0x42},
            {"SIST1", 0x43}, {"SLPAR", 0x44}, {"SWIDE", 0x45}, {"MACNTL", 0x46}, {"GPCNTL", 0x47},
            {"STIME0", 0x48}, {"STIME1", 0x49}, {"RESPID0", 0x4a}, {"RESPID1", 0x4b}, {"STEST0", 0x4c},
            {"STEST1", 0x4d}, {"STEST2", 0x4e}, {"STEST3", 0x4f}, {"SIDL", 0x50}, {"SODL", 0x54},
            {"SBDL", 0x58}, {"SCRATCHB0", 0x5c}, {"SCRATCHB1", 0x5d}, {"SCRATCHB2", 0x5e},
            {"SCRATCHB3", 0x5f}};
        const auto& table = c770 ? regs770 : regs;
        auto it = table.find(r);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }

    // REL(label): the displacement from the next instruction (the 53C770's relative form).
    bool relative(Cursor& c) {
        if (!c770 || c.peek() != "REL") return false;
        return c.i + 1 < c.t.size() && c.t[c.i + 1] == "(";
    }
    uint32_t displacement(Cursor& c, bool final, uint32_t next) {
        c.i += 2;   // REL (
        std::string tok = c.raw();
        c.i++;
        expect(c, ")");
        if (!final) return 0;
        if (!labels.count(tok)) {
            error("REL needs a label: " + tok);
            return 0;
        }
        if (label_area[tok] != cur_area) error("REL to a label in another area: " + tok);
        int64_t d = int64_t(labels[tok]) - int64_t(next);
        return uint32_t(d) & 0xffffff;
    }

    void emit(uint32_t v) { out.push_back(Word{v, Value::absolute, {}}); }
    void emit(const Value& v, uint32_t base = 0) {
        Word w{uint32_t(base + uint32_t(v.n)), v.kind, v.symbol};
        if (v.kind == Value::external && final_pass) uses[v.symbol].push_back(unsigned(out.size()));
        out.push_back(w);
    }

    // A condition of a transfer control instruction: its bits 26-0.
    uint32_t condition(Cursor& c, bool final) {
        if (c.done()) return 0x00080000;   // always
        expect(c, ",");
        uint32_t bits = 0;
        if (c.accept("WHEN")) bits |= 0x00010000;
        else expect(c, "IF");
        if (!c.accept("NOT")) bits |= 0x00080000;
        if (c770 && c.accept("CARRY")) return bits | 0x00200000;
        if (auto p = phase(c.peek())) {
            c.i++;
            bits |= 0x00020000 | *p << 24;
            if (!c.accept("AND")) return bits;
        }
        Value d = expression(c, final);
        if (d.kind != Value::absolute || d.n < 0 || d.n > 0xff) error("data compare needs a byte");
        bits |= 0x00040000 | uint32_t(d.n & 0xff);
        if (c.accept("AND")) {
            expect(c, "MASK");
            Value m = expression(c, final);
            if (m.kind != Value::absolute || m.n < 0 || m.n > 0xff) error("mask needs a byte");
            bits |= uint32_t(m.n & 0xff) << 8;
        }
        return bits;
    }

    // Size in words of one instruction (first pass) or its words (final pass).
    unsigned instruction(const std::vector<std::string>& tokens, bool final) {
        Cursor c{tokens};
        std::string op = c.peek();
        c.i++;
        size_t before = out.size();
        if (op == "NOP") {
            emit(0x80000000u), emit(0u);
        } else if ((op == "JUMP" || op == "CALL") && relative(c)) {
            uint32_t d = displacement(c, final, cur_offset + 8);
            emit((op == "JUMP" ? 0x80800000u : 0x88800000u) | condition(c, final));
            emit(d);
        } else if (op == "JUMP" || op == "CALL" || op == "INT" || (c770 && op == "INTFLY")) {
            uint32_t code = op == "JUMP" ? 0x80000000u : op == "CALL" ? 0x88000000u : op == "INT" ? 0x98000000u : 0x98100000u;
            Value a = expression(c, final);
            emit(code | condition(c, final));
            emit(a);
        } else if (op == "RETURN") {
            emit(0x90000000u | condition(c, final));
            emit(0u);
        } else if (op == "SELECT") {
            uint32_t w = 0x40000000u;
            if (c.accept("ATN")) w |= 0x01000000u;
            if (c.accept("FROM")) {
                Value off = expression(c, final);
                w |= 0x02000000u | (uint32_t(off.n) & 0xffffff);
            } else if (c770) {
                Value id = expression(c, final);
                if (id.n < 0 || id.n > 15) error("target id 0-15");
                w |= uint32_t(id.n & 15) << 16;
            } else {
                Value id = expression(c, final);
                if (id.n < 0 || id.n > 7) error("target id 0-7");
                w |= (1u << (id.n & 7)) << 16;
            }
            expect(c, ",");
            if (relative(c)) {
                uint32_t d = displacement(c, final, cur_offset + 8);
                emit(w | 0x04000000u);
                emit(d);
            } else {
                Value alt = expression(c, final);
                emit(w);
                emit(alt);
            }
        } else if (op == "WAIT") {
            if (c.accept("DISCONNECT")) {
                emit(0x48000000u), emit(0u);
            } else if (expect(c, "RESELECT")) {
                if (relative(c)) {
                    uint32_t d = displacement(c, final, cur_offset + 8);
                    emit(0x54000000u);
                    emit(d);
                } else {
                    Value alt = expression(c, final);
                    emit(0x50000000u);
                    emit(alt);
                }
            }
        } else if (op == "SET" || op == "CLEAR") {
            uint32_t w = op == "SET" ? 0x58000000u : 0x60000000u;
            do {
                if (c.accept("ATN")) w |= 0x008;
                else if (c.accept("ACK")) w |= 0x040;
                else if (c.accept("TARGET")) w |= 0x200;
                else if (c770 && c.accept("CARRY")) w |= 0x400;
                else error(c770 ? "ATN, ACK, TARGET or CARRY expected" : "ATN, ACK or TARGET expected");
            } while (c.accept("AND"));
            emit(w), emit(0u);
        } else if (op == "MOVE") {
            move(c, final);
        } else {
            error("unknown instruction " + op);
        }
        if (!c.done()) error("unexpected '" + c.raw() + "'");
        unsigned n = unsigned(out.size() - before);
        if (!final) out.resize(before);
        return n;
    }

    void move(Cursor& c, bool final) {
        if (c.accept("MEMORY")) {
            bool no_flush = c770 && c.accept("NO") && expect(c, "FLUSH");
            Value n = expression(c, final);
            expect(c, ",");
            Value src = expression(c, final);
            expect(c, ",");
            Value dst = expression(c, final);
            if (n.kind != Value::absolute || n.n <= 0 || n.n > 0xffffff) error("memory move count");
            // Every base the binder adds is word aligned, so the offsets decide.
            if (c770 && final && ((src.n ^ dst.n) & 3)) error("memory move source and destination differ in their low two bits");
            emit(0xc0000000u | (no_flush ? 0x01000000u : 0) | uint32_t(n.n));
            emit(src);
            emit(dst);
            return;
        }
        if (c.accept("FROM")) {   // table indirect block move
            Value off = expression(c, final);
            expect(c, ",");
            expect(c, "WHEN");
            auto p = phase(c.peek());
            if (!p) return error("phase expected");
            c.i++;
            emit(0x18000000u | *p << 24);
            emit(uint32_t(off.n) & 0xffffff);
            return;
        }
        if (c.peek() == "SHL" || c.peek() == "SHR") {
            unsigned alu = c.peek() == "SHL" ? 1 : 5;
            c.i++;
            auto r = reg(c.peek());
            if (!r) return error("register expected");
            c.i++;
            emit(0x78000000u | alu << 24 | *r << 16);
            emit(0u);
            return;
        }
        // A register form starts with a register name.
        if (auto src = reg(c.peek())) {
            c.i++;
            unsigned alu = 0;
            uint32_t data = 0, use_sfbr = 0;
            bool plain = true;
            if (!c.done() && std::string("|&^+").find(c.raw()) != std::string::npos && c.raw().size() == 1) {
                char o = c.raw()[0];
                c.i++;
                alu = o == '|' ? 2 : o == '&' ? 4 : o == '^' ? 3 : 6;
                plain = false;
                if (c770 && c.peek() == "SFBR") {
                    c.i++;
                    use_sfbr = 0x00800000;
                } else {
                    Value d = expression(c, final);
                    if (d.kind != Value::absolute || d.n < 0 || d.n > 0xff) error("register operand needs a byte");
                    data = uint32_t(d.n & 0xff);
                }
            }
            expect(c, "TO");
            auto dst = reg(c.peek());
            if (!dst) return error("register expected after TO");
            c.i++;
            if (c.accept("WITH")) {
                expect(c, "CARRY");
                if (alu != 6) error("WITH CARRY only after +");
                alu = 7;
            }
            if (plain) alu = 2;   // a plain copy is an OR with 0
            unsigned opcode;
            unsigned r;
            if (*src == *dst) opcode = 7, r = *src;
            else if (*dst == 0x08) opcode = 6, r = *src;
            else if (*src == 0x08) opcode = 5, r = *dst;
            else return error("a register moves to another only through SFBR");
            emit(0x40000000u | opcode << 27 | alu << 24 | use_sfbr | r << 16 | data << 8);
            emit(0u);
            return;
        }
        Value first = expression(c, final);
        if (c.accept("TO")) {   // MOVE data TO reg
            auto r = reg(c.peek());
            if (!r) return error("register expected after TO");
            c.i++;
            if (first.kind != Value::absolute || first.n < 0 || first.n > 0xff) error("register data needs a byte");
            emit(0x78000000u | *r << 16 | uint32_t(first.n & 0xff) << 8);
            emit(0u);
            return;
        }
        expect(c, ",");
        Value addr = expression(c, final);
        expect(c, ",");
        expect(c, "WHEN");
        auto p = phase(c.peek());
        if (!p) return error("phase expected");
        c.i++;
        if (first.kind != Value::absolute || first.n <= 0 || first.n > 0xffffff) error("block move count");
        emit(0x08000000u | *p << 24 | uint32_t(first.n & 0xffffff));
        emit(addr);
    }

    void names(Cursor& c, std::vector<std::string>& into) {
        do {
            if (c.done()) return error("name expected");
            into.push_back(c.raw());
            c.i++;
        } while (c.accept(","));
    }

    void read(std::istream& in) {
        std::string text;
        uint32_t at = 0;
        std::vector<std::string> pending_patch;
        while (std::getline(in, text)) {
            line++;
            auto t = tokenize(text);
            // Labels.
            while (t.size() >= 2 && t[1] == ":") {
                if (labels.count(t[0])) error("label defined twice: " + t[0]);
                labels[t[0]] = at;
                label_area[t[0]] = cur_area;
                t.erase(t.begin(), t.begin() + 2);
            }
            if (t.empty()) continue;
            if (c770 && cur_area < 0 && upper(t[0]) != "AREA" && upper(t[0]) != "ABSOLUTE" && upper(t[0]) != "ENTRY") {
                error("53C770 code lies in an AREA");
                continue;
            }
            Cursor c{t};
            std::string k = c.peek();
            if (k == "CHIP") {
                c.i++;
                if (c.raw() != "770" && c.raw() != "710") error("CHIP 710 or 770");
                if (!program.empty() || !labels.empty()) error("CHIP comes before the program");
                c770 = c.raw() == "770";
                continue;
            }
            if (k == "AREA") {
                c.i++;
                if (!c770) {
                    error("AREA needs CHIP 770");
                    continue;
                }
                close_area(at);
                Area a;
                a.name = c.raw();
                c.i++;
                expect(c, "CLASS");
                Value cls = expression(c, false);
                if (cls.kind != Value::absolute || cls.n < 1 || cls.n > 15) error("CLASS 1-15");
                a.cls = unsigned(cls.n & 15);
                if (c.accept("SIZE")) {
                    Value sz = expression(c, false);
                    if (sz.kind != Value::absolute || sz.n <= 0 || sz.n % 4) error("SIZE must be a positive multiple of 4");
                    a.size = uint32_t(sz.n);
                }
                for (const Area& o : areas)
                    if (o.name == a.name) error("area defined twice: " + a.name);
                areas.push_back(a);
                cur_area = int(areas.size()) - 1;
                at = 0;
                continue;
            }
            if (k == "EXTERNAL") {
                c.i++;
                if (c770) error("EXTERNAL is a 53C710 form; give a class constant (ABSOLUTE NCB = 0x40000000)");
                names(c, externals);
                continue;
            }
            if (k == "ENTRY") {
                c.i++;
                names(c, entries);
                continue;
            }
            if (k == "ABSOLUTE") {
                c.i++;
                std::string name = c.raw();
                c.i++;
                expect(c, "=");
                Value v = expression(c, false);
                if (v.kind != Value::absolute) error("a constant must be a number");
                constants[name] = v.n;
                continue;
            }
            if (k == "COPIED") {
                c.i++;
                expect(c, "UNTIL");
                copied_until = c.raw();
                continue;
            }
            if (k == "PATCH") {
                c.i++;
                names(c, pending_patch);
                continue;
            }
            Statement s;
            s.line = line;
            s.offset = at;
            s.area = cur_area;
            if (k == "AT") {
                c.i++;
                Value v = expression(c, false);
                if (v.kind != Value::absolute || v.n < at || v.n % 4) {
                    error("AT " + std::to_string(v.n) + " is behind the program (at " + std::to_string(at) + ") or unaligned");
                    continue;
                }
                s.is_pad = true;
                s.pad_to = uint32_t(v.n);
                s.words = (s.pad_to - at) / 4;
                at = s.pad_to;
                program.push_back(s);
                continue;
            }
            s.tokens = t;
            cur_offset = at;
            s.words = instruction(t, false);
            for (auto& p : pending_patch) patches.push_back({p, at / 4});
            pending_patch.clear();
            at += s.words * 4;
            program.push_back(s);
        }
        if (!pending_patch.empty()) error("PATCH with no instruction after it");
        close_area(at);
    }

    // The end of the current area: padded to its SIZE.
    void close_area(uint32_t at) {
        if (cur_area < 0) return;
        Area& a = areas[cur_area];
        if (!a.size) return;
        if (at > a.size) {
            error("area " + a.name + " is " + std::to_string(at) + " bytes, more than its SIZE " + std::to_string(a.size));
            return;
        }
        Statement s;
        s.line = line;
        s.offset = at;
        s.area = cur_area;
        s.is_pad = true;
        s.pad_to = a.size;
        s.words = (a.size - at) / 4;
        program.push_back(s);
    }

    void assemble() {
        final_pass = true;
        size_t area_start = 0;
        int area = -1;
        for (const Statement& s : program) {
            line = s.line;
            if (s.area != area) {
                if (area >= 0) areas[area].words = out.size() - area_start;
                area = s.area;
                area_start = out.size();
                if (area >= 0) areas[area].first_word = area_start;
            }
            cur_area = s.area;
            cur_offset = s.offset;
            if ((out.size() - area_start) * 4 != s.offset) error("internal: offset drift");
            if (s.is_pad) {
                unsigned n = s.words;
                for (; n >= 2; n -= 2) emit(0x80000000u), emit(0u);
                if (n) emit(0u);
                continue;
            }
            instruction(s.tokens, true);
        }
        if (area >= 0) areas[area].words = out.size() - area_start;
        if (!copied_until.empty() && !labels.count(copied_until)) {
            line = 0;
            error("COPIED UNTIL names no label: " + copied_until);
        }
        for (const auto& e : entries)
            if (!labels.count(e)) {
                line = 0;
                error("entry without a label: " + e);
            }
    }

    bool write770(const std::string& path, const std::string& ns) {
        std::ostringstream h;
        h << "// Generated by ruze-scripts-asm from " << file.substr(file.find_last_of('/') + 1) << "; do not edit.\n";
        h << "// Address words carry their relocation class in their top four bits.\n";
        h << "#pragma once\n\nnamespace " << ns << " {\n\n";
        for (const Area& a : areas) {
            h << "constexpr unsigned int " << a.name << "_class = 0x" << std::hex << a.cls << std::dec << ";\n";
            h << "constexpr unsigned int " << a.name << "_bytes = " << a.words * 4 << ";\n";
            h << "constexpr unsigned int " << a.name << "[" << (a.words ? a.words : 1) << "] = {";
            for (size_t i = 0; i < a.words; i++) {
                char b[16];
                snprintf(b, sizeof b, "0x%08x", out[a.first_word + i].v);
                h << (i % 6 ? " " : "\n    ") << b << ",";
            }
            h << "\n};\n\n";
        }
        h << "// The source's constants (the shared records' layout).\n";
        for (const auto& [name, value] : constants) {
            char b[24];
            snprintf(b, sizeof b, "0x%llx", (unsigned long long)value);
            h << "constexpr unsigned int " << name << " = " << b << ";\n";
        }
        // The labels keep their own names (entry::snoop_test), so the driver speaks the program's words.
        h << "\n// Byte offsets of the entry points in their areas.\nnamespace entry {\n";
        for (const auto& e : entries) {
            char b[16];
            snprintf(b, sizeof b, "0x%x", labels[e]);
            int ar = label_area[e];
            h << "constexpr unsigned int " << e << " = " << b << ";   // " << (ar >= 0 ? areas[ar].name : "") << "\n";
        }
        h << "} // namespace entry\n";
        h << "\n// Word indexes, in their areas, of the instructions the driver patches.\n";
        for (const auto& p : patches) h << "constexpr unsigned int patch_" << p.first << " = " << p.second << ";\n";
        h << "\n} // namespace " << ns << "\n";
        std::ofstream f(path);
        f << h.str();
        return bool(f);
    }

    bool write(const std::string& path, const std::string& ns) {
        if (c770) return write770(path, ns);
        std::ostringstream h;
        h << "// Generated by ruze-scripts-asm from " << file.substr(file.find_last_of('/') + 1) << "; do not edit.\n";
        h << "#pragma once\n\nnamespace " << ns << " {\n\n";
        h << "constexpr unsigned int script_words = " << out.size() << ";\n";
        h << "constexpr unsigned int script[" << out.size() << "] = {";
        for (size_t i = 0; i < out.size(); i++) {
            char b[16];
            snprintf(b, sizeof b, "0x%08x", out[i].v);
            h << (i % 6 ? " " : "\n    ") << b << ",";
        }
        h << "\n};\n\n";
        std::vector<unsigned> rel;
        for (size_t i = 0; i < out.size(); i++)
            if (out[i].kind == Value::label) rel.push_back(unsigned(i));
        h << "// Words holding program offsets: the program's address is added to each.\n";
        h << "constexpr unsigned int relocation_count = " << rel.size() << ";\n";
        h << "constexpr unsigned int relocations[" << (rel.empty() ? 1 : rel.size()) << "] = {";
        for (size_t i = 0; i < rel.size(); i++) h << (i % 12 ? " " : "\n    ") << rel[i] << ",";
        h << "\n};\n\n";
        std::vector<unsigned> copy;
        if (!copied_until.empty()) {
            uint32_t end = labels[copied_until];
            for (size_t i = 0; i < out.size() && i * 4 < end; i++)
                if (out[i].kind == Value::label && labels[out[i].symbol] < end) copy.push_back(unsigned(i));
        }
        h << "// Words of the copied part naming places inside it: the copy's displacement is added.\n";
        h << "constexpr unsigned int copy_relocation_count = " << copy.size() << ";\n";
        h << "constexpr unsigned int copy_relocations[" << (copy.empty() ? 1 : copy.size()) << "] = {";
        for (size_t i = 0; i < copy.size(); i++) h << (i ? ", " : "") << copy[i];
        h << "};\n\n";
        h << "// Words using each external symbol: the symbol's address is added to each.\n";
        h << "struct external_symbol { const char* name; const unsigned int* words; unsigned int count; };\n";
        for (const auto& e : externals) {
            const auto& u = uses[e];
            h << "constexpr unsigned int uses_" << e << "[" << (u.empty() ? 1 : u.size()) << "] = {";
            for (size_t i = 0; i < u.size(); i++) h << (i ? ", " : "") << u[i];
            h << "};\n";
        }
        h << "constexpr unsigned int external_count = " << externals.size() << ";\n";
        h << "constexpr external_symbol externals[" << (externals.empty() ? 1 : externals.size()) << "] = {\n";
        for (const auto& e : externals) h << "    {\"" << e << "\", uses_" << e << ", " << uses[e].size() << "},\n";
        h << "};\n\n// Byte offsets of the entry points.\n";
        for (const auto& e : entries) {
            char b[16];
            snprintf(b, sizeof b, "0x%x", labels[e]);
            h << "constexpr unsigned int entry_" << e << " = " << b << ";\n";
        }
        h << "\n// Word indexes of the instructions the driver patches.\n";
        for (const auto& p : patches) h << "constexpr unsigned int patch_" << p.first << " = " << p.second << ";\n";
        h << "\n} // namespace " << ns << "\n";
        std::ofstream f(path);
        f << h.str();
        return bool(f);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOURCE HEADER NAMESPACE\n", argv[0]);
        return 2;
    }
    Assembler a;
    a.file = argv[1];
    std::ifstream in(argv[1]);
    if (!in) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    a.read(in);
    if (!a.errors) a.assemble();
    if (a.errors) {
        fprintf(stderr, "%s: %d error(s)\n", argv[1], a.errors);
        return 1;
    }
    if (!a.write(argv[2], argv[3])) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
