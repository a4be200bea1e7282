/*
 * Turns script text into a queue of key, mouse and timing actions and plays them on the emulated
 * timeline. parse() takes the complete pieces off the front of pending_ and queues them in
 * actions_; pump() calls it first, then performs queued actions while cursor_, the script's own
 * clock, is not ahead of the timeline. Waits only move cursor_, so the pace does not depend on how
 * often pump() runs. An await action blocks the queue until feed_output() has collected the wanted
 * text in seen_.
 */
#include "host/key_script.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include "board/machine.h"

namespace ruze {

namespace {

constexpr uint8_t caps_lock = 0x62, shift = 0x60, ctrl = 0x63, alt = 0x64, ralt = 0x65;
// Button codes share the uint8_t with keycodes but lie above them: key() tells a button by code >=
// mouse_left. A new keycode must stay below 0x80, because pump() uses that bit for release.
constexpr uint8_t mouse_left = 0xf0, mouse_middle = 0xf1, mouse_right = 0xf2;

// Unshifted and shifted characters of the US layout by keycode.
struct CharKey { uint8_t code; char plain, shifted; };
// A shifted character of 0 means the key has none.
constexpr CharKey char_keys[] = {
    {0x00, '`', '~'},  {0x01, '1', '!'}, {0x02, '2', '@'},  {0x03, '3', '#'}, {0x04, '4', '$'},
    {0x05, '5', '%'},  {0x06, '6', '^'}, {0x07, '7', '&'},  {0x08, '8', '*'}, {0x09, '9', '('},
    {0x0a, '0', ')'},  {0x0b, '-', '_'}, {0x0c, '=', '+'},  {0x0d, '\\', '|'},
    {0x1a, '[', '{'},  {0x1b, ']', '}'}, {0x29, ';', ':'},  {0x2a, '\'', '"'},
    {0x38, ',', '<'},  {0x39, '.', '>'}, {0x3a, '/', '?'},  {0x40, ' ', 0},
    {0x42, '\t', 0},   {0x44, '\r', 0},
};
constexpr const char* letter_rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
// Keycodes run on without gaps along a letter row, so the position gives the code: 'e' is index 2
// of the first row, 0x10 + 2 = 0x12.
constexpr uint8_t letter_row_start[] = {0x10, 0x20, 0x31};

// A character's key and whether it needs Shift.
std::optional<std::pair<uint8_t, bool>> char_key(char c) {
    for (int r = 0; r < 3; r++)
        for (int i = 0; letter_rows[r][i]; i++) {
            if (c == letter_rows[r][i]) return std::make_pair(uint8_t(letter_row_start[r] + i), false);
            if (c == letter_rows[r][i] - 'a' + 'A') return std::make_pair(uint8_t(letter_row_start[r] + i), true);
        }
    for (const CharKey& k : char_keys) {
        if (c == k.plain) return std::make_pair(k.code, false);
        // Without the test of k.shifted, a NUL character would match the space key's 0 and be
        // typed as Shift and Space.
        if (k.shifted && c == k.shifted) return std::make_pair(k.code, true);
    }
    return std::nullopt;
}

const std::map<std::string, uint8_t>& named_keys() {
    static const std::map<std::string, uint8_t> names = {
        {"Help", 0x5f}, {"Return", 0x44}, {"Enter", 0x43}, {"Esc", 0x45}, {"Tab", 0x42},
        {"Space", 0x40}, {"Backspace", 0x41}, {"Del", 0x46}, {"Up", 0x4c}, {"Down", 0x4d},
        {"Right", 0x4e}, {"Left", 0x4f}, {"CapsLock", 0x62}, {"Shift", shift}, {"RShift", 0x61},
        {"Ctrl", ctrl}, {"Alt", alt}, {"RAlt", ralt}, {"LAmiga", 0x66}, {"RAmiga", 0x67},
        {"KP0", 0x0f}, {"KP1", 0x1d}, {"KP2", 0x1e}, {"KP3", 0x1f}, {"KP4", 0x2d}, {"KP5", 0x2e},
        {"KP6", 0x2f}, {"KP7", 0x3d}, {"KP8", 0x3e}, {"KP9", 0x3f}, {"KP.", 0x3c}, {"KP-", 0x4a},
        {"KP(", 0x5a}, {"KP)", 0x5b}, {"KP/", 0x5c}, {"KP*", 0x5d}, {"KP+", 0x5e},
        {"MouseLeft", mouse_left}, {"MouseMiddle", mouse_middle}, {"MouseRight", mouse_right},
    };
    return names;
}

constexpr Picoseconds ms(int n) { return Picoseconds(n) * (ps_per_second / 1000); }

}

std::optional<uint8_t> KeyScript::keycode(const std::string& name) {
    auto it = named_keys().find(name);
    if (it != named_keys().end()) return it->second;
    // F1 is 0x50 and F10 is 0x59; F0 and F11 give nothing. A lone "F" is too short for this branch
    // and falls through to the letter key.
    if (name.size() >= 2 && name[0] == 'F' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
        int n = atoi(name.c_str() + 1);
        if (n >= 1 && n <= 10) return uint8_t(0x50 + n - 1);
        return std::nullopt;
    }
    if (name.size() > 2 && name.compare(0, 2, "0x") == 0) {
        char* end = nullptr;
        long v = strtol(name.c_str() + 2, &end, 16);
        // The limit keeps a hex code clear of the release bit and of the mouse button codes.
        if (*end || v < 0 || v > 0x77) return std::nullopt;
        return uint8_t(v);
    }
    if (name.size() == 1) {
        // A letter names its key whatever its case: <Shift-Alt-R> is Shift, Alt and r.
        char c = name[0];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // The Shift flag is dropped here: <!> is the plain stroke of key 0x01, while a bare ! in
        // the text is typed with Shift.
        if (auto k = char_key(c)) return k->first;
    }
    return std::nullopt;
}

// Uses up the output through the end of the match, so a second <await> of the same text needs a
// new occurrence. What follows the match stays for later awaits.
bool KeyScript::await_met() {
    size_t at = seen_.find(await_text_);
    if (at == std::string::npos) return false;
    seen_.erase(0, at + await_text_.size());
    return true;
}

void KeyScript::feed_output(uint8_t byte) {
    seen_ += char(byte);
    // Cuts back to the newest half instead of one byte at a time: at 65537 bytes the oldest 32769
    // go and 32768 remain.
    if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 32768);
    if (awaiting_ && await_met()) awaiting_ = false;
}

void KeyScript::key(uint8_t code, bool down) {
    Action a{Action::key};
    if (code >= mouse_left) {
        a.kind = Action::button;
        a.a = code - mouse_left;
    }
    a.code = code;
    a.down = down;
    actions_.push_back(a);
}

// A negative n stands for the typing rate. It is resolved when pump() reaches the action, so a
// <rate> queued earlier already applies.
void KeyScript::pause(int n) {
    Action a{Action::wait};
    a.a = n;
    actions_.push_back(a);
}

void KeyScript::stroke(uint8_t code, const std::vector<uint8_t>& mods) {
    // Caps Lock reports its lock's position: down when it locks, up when it unlocks.
    if (code == caps_lock) {
        // One stroke is a single transition, not a press and a release, and modifiers are ignored.
        // The state flips at parse time, in script order.
        caps_locked_ = !caps_locked_;
        key(code, caps_locked_);
        pause(-1);
        return;
    }
    // <Shift-Alt-R> gives Shift down, Alt down, r down, a pause, r up, Alt up, Shift up, a pause.
    // At the default rate that takes 60 ms.
    for (uint8_t m : mods) key(m, true);
    key(code, true);
    pause(-1);
    key(code, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
    pause(-1);
}

std::string KeyScript::parse_token(const std::string& t) {
    auto word_arg = [&](const char* w, std::string& rest) {
        size_t n = strlen(w);
        if (t.compare(0, n, w) != 0 || t.size() <= n || t[n] != ' ') return false;
        rest = t.substr(n + 1);
        return true;
    };
    std::string rest;
    if (word_arg("wait", rest) || word_arg("rate", rest)) {
        char* end = nullptr;
        long v = strtol(rest.c_str(), &end, 10);
        if (*end || v < 0 || v > 3600000) return "bad number in <" + t + ">";
        Action a{t[0] == 'w' ? Action::wait : Action::rate};
        a.a = int(v);
        actions_.push_back(a);
        return "";
    }
    if (word_arg("await", rest)) {
        Action a{Action::await};
        a.text = rest;
        actions_.push_back(a);
        return "";
    }
    if (word_arg("mouse", rest)) {
        char* end = nullptr;
        long dx = strtol(rest.c_str(), &end, 10);
        char* end2 = nullptr;
        // The second number starts where the first one ended; end2 == end means it is absent, so
        // <mouse 5> is refused.
        long dy = strtol(end, &end2, 10);
        if (end == rest.c_str() || end2 == end || *end2 || labs(dx) > 100000 || labs(dy) > 100000)
            return "bad move in <" + t + ">";
        Action a{Action::move};
        a.a = int(dx);
        a.b = int(dy);
        actions_.push_back(a);
        return "";
    }
    // The size test leaves <+> and <-> to the code below, where they name the keys themselves.
    if (!t.empty() && (t[0] == '+' || t[0] == '-') && t.size() > 1) {
        auto code = keycode(t.substr(1));
        if (!code) return "unknown key <" + t + ">";
        key(*code, t[0] == '+');
        return "";
    }
    std::vector<uint8_t> mods;
    size_t start = 0;
    for (;;) {
        size_t dash = t.find('-', start);
        // A dash at the very end is the minus key itself (<Ctrl-->).
        if (dash == std::string::npos || dash + 1 >= t.size() || dash == start) break;
        auto m = keycode(t.substr(start, dash - start));
        // An unknown modifier stays in the remaining name, so the lookup after the loop fails and
        // reports the whole token.
        if (!m) break;
        mods.push_back(*m);
        start = dash + 1;
    }
    auto code = keycode(t.substr(start));
    if (!code) return "unknown key <" + t + ">";
    stroke(*code, mods);
    return "";
}

std::string KeyScript::parse() {
    size_t i = 0;
    std::string error;
    while (i < pending_.size() && error.empty()) {
        char c = pending_[i];
        if (c == '<') {
            if (i + 1 < pending_.size() && pending_[i + 1] == '<') {
                stroke(0x38, {shift});
                i += 2;
                continue;
            }
            size_t close = pending_.find('>', i + 1);
            // A name cannot hold a '>', except <>> and <Shift->> style keys.
            if (close == i + 1) close = pending_.find('>', i + 2);
            // The token is still incomplete: i stays on the '<', and the text is kept until
            // append() brings the rest.
            if (close == std::string::npos) break;
            if (close + 1 < pending_.size() && pending_[close + 1] == '>' && pending_[close - 1] == '-') close++;
            error = parse_token(pending_.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (c == '\n') {
            i++;
            continue;
        }
        auto k = char_key(c);
        if (!k) {
            error = std::string("no key types the character '") + c + "'";
        } else {
            std::vector<uint8_t> mods;
            if (k->second) mods.push_back(shift);
            stroke(k->first, mods);
        }
        i++;
    }
    // A piece that caused an error is removed too, so the next call goes on after it.
    pending_.erase(0, i);
    return error;
}

std::string KeyScript::pump(Machine& m) {
    std::string error = parse();
    if (!error.empty()) return error;
    Picoseconds now = m.timeline.now();
    // An idle script must not leave the cursor in the past, or text arriving later would run
    // through its pauses at once to catch up.
    if (cursor_ < now && actions_.empty()) cursor_ = now;
    while (!actions_.empty() && !awaiting_ && cursor_ <= now) {
        Action& a = actions_.front();
        switch (a.kind) {
        // Returning here leaves the action at the front and the cursor unmoved, so the next pump()
        // tries the same key again.
        case Action::key:
            // A typist waits while the keyboard's buffer is full.
            if (m.keyboard()->pending() >= AmigaKeyboard::buffer_size) return "";
            // The key carries the cursor's time, not now, which keeps the spacing when one call
            // performs several actions. Release sets the top bit: Help is 0x5f down and 0xdf up.
            m.keyboard()->queue(uint8_t(a.code | (a.down ? 0 : 0x80)), cursor_);
            break;
        case Action::wait: cursor_ += ms(a.a < 0 ? rate_ms_ : a.a); break;
        case Action::rate: rate_ms_ = std::max(1, a.a); break;
        case Action::await:
            await_text_ = a.text;
            // Output that came before the <await> was reached counts as well, as long as it is
            // still in seen_.
            awaiting_ = !await_met();
            break;
        case Action::move: m.custom().mouse().move(a.a, a.b); break;
        case Action::button: m.set_mouse_button(AmigaMouse::Button(a.a), a.down); break;
        }
        actions_.pop_front();
        if (awaiting_) break;
    }
    // The wait after an <await> counts from the moment the text came.
    if (awaiting_ || actions_.empty()) cursor_ = std::max(cursor_, now);
    return "";
}

} // namespace ruze
