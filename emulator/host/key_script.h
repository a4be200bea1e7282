// Typing for the guest: text and named keys in a small syntax, turned into Amiga keycodes
// for the keyboard and into moves and button presses of the mouse, with the timing of a
// typist.
//
//   text            each character typed on the US layout (Shift added where needed);
//                   a carriage return is Return (as a terminal sends it), a tab is Tab;
//                   line feeds are skipped, so a script file's lines only lay it out
//   <Name>          one stroke of a named key: Help, Return, Enter (keypad), Esc, Tab, Space,
//                   Backspace, Del, Up, Down, Left, Right, F1-F10, CapsLock, KP0-KP9, KP.,
//                   KP-, KP(, KP), KP/, KP*, KP+, Shift, RShift, Ctrl, Alt, RAlt, LAmiga,
//                   RAmiga, a character (<a>, <5>, <[>), or a keycode (<0x45>)
//   <Mod-Mod-Name>  the stroke with modifiers held: <Shift-Alt-R>, <Ctrl-c>, <RAlt-Shift-Help>
//   <+Name> <-Name> press and keep held / release
//   <wait MS>       nothing for MS milliseconds
//   <rate MS>       a stroke holds the key MS milliseconds and the next one follows MS later
//                   (default 30)
//   <await TEXT>    wait until the guest's serial output shows TEXT
//   <mouse DX DY>   move the mouse; <+MouseLeft> <-MouseRight> <MouseMiddle>: its buttons
//   <<              a '<'
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include "timeline/timeline.h"

namespace ruze {

class Machine;

class KeyScript {
public:
    // The keycode of a key name (see above), or nothing.
    static std::optional<uint8_t> keycode(const std::string& name);

    // More script text (a file at once, a stream as it comes); `done` once no more follows.
    void append(const std::string& text) { pending_ += text; }
    // Runs what is due: keys go to the keyboard, moves and buttons to the mouse. The text of
    // a syntax error, or empty.
    std::string pump(Machine& m);
    // The guest's serial output, for <await>.
    void feed_output(uint8_t byte);
    bool finished() const { return pending_.empty() && actions_.empty() && !awaiting_; }

private:
    struct Action {
        enum Kind { key, wait, rate, await, move, button } kind;
        uint8_t code = 0;
        bool down = false;
        int a = 0, b = 0;
        std::string text;
    };
    // Parses what is complete of `pending_` into actions; the error text or empty.
    std::string parse();
    std::string parse_token(const std::string& token);
    void stroke(uint8_t code, const std::vector<uint8_t>& mods);
    void key(uint8_t code, bool down);
    void pause(int ms);
    bool await_met();

    std::string pending_;
    std::deque<Action> actions_;
    Picoseconds cursor_ = 0;
    int rate_ms_ = 30;
    bool awaiting_ = false;
    bool caps_locked_ = false;
    std::string await_text_, seen_;
};

} // namespace ruze
