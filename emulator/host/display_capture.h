// "-display png:PATH[,of=SCREEN][,on=TEXT]": pictures of the chip set's screen, or of the
// graphics board SCREEN names. Without a trigger the
// picture of the last frame is written when the run ends; with one, the first whole picture
// after each console line that shows TEXT. A PATH that ends in "/" (or is a directory) keeps
// every picture as frame-NNNN.png; a file holds the latest.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "board/chip_display.h"

namespace ruze {

class DisplayCapture {
public:
    // Empty text on success, else the usage error.
    static std::string parse(const std::string& spec, std::string& path, std::string& trigger, std::string& screen);
    // `board`, when set, gives a graphics board's picture instead of the chip set's.
    DisplayCapture(std::string path, std::string trigger, std::function<Picture()> board = {});

    void feed(uint8_t byte);
    // A frame is complete; a pending picture is written once it is whole.
    void frame(const ChipDisplay& display);
    // The run ends: the picture without a trigger.
    void finish(const ChipDisplay& display);
    const std::string& error() const { return error_; }

private:
    void save(const ChipDisplay& display);

    std::function<Picture()> board_;
    std::string path_, trigger_, line_;
    bool directory_ = false, line_matched_ = false;
    unsigned pending_ = 0;     // requests not yet written
    unsigned frames_waited_ = 0;
    unsigned written_ = 0;
    std::string error_;
};

} // namespace ruze
