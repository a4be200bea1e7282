/*
 * Turns console text and finished frames into PNG files. feed() looks for the trigger text and
 * counts a request for each line that shows it; frame() serves one request at a time once a fresh
 * picture is ready; finish() writes the one picture of a run that has no trigger. All pictures go
 * through save(), which picks the source and the file name.
 */
#include "host/display_capture.h"
#include <cstdio>
#include <sys/stat.h>
#include "host/png_writer.h"

namespace ruze {

std::string DisplayCapture::parse(const std::string& spec, std::string& path, std::string& trigger, std::string& screen) {
    if (spec.rfind("png:", 0) != 0) return "-display takes png:FILE[,of=SCREEN][,on=TEXT] or png:DIRECTORY/[,...]";
    std::string rest = spec.substr(4);
    // The text comes last, since it may hold commas.
    size_t on = rest.find(",on=");
    // Cutting at ",on=" before looking for ",of=" keeps the trigger text whole:
    // "png:shots/,of=x,on=a,b" gives the path "shots/", the screen "x" and the trigger "a,b".
    path = rest.substr(0, on);
    trigger = on == std::string::npos ? "" : rest.substr(on + 4);
    size_t of = path.find(",of=");
    screen = of == std::string::npos ? "" : path.substr(of + 4);
    path = path.substr(0, of);
    if (of != std::string::npos && screen.empty()) return "-display ...,of= needs a screen name";
    if (path.empty()) return "-display png: needs a file or directory";
    if (on != std::string::npos && trigger.empty()) return "-display ...,on= needs a text";
    return "";
}

DisplayCapture::DisplayCapture(std::string path, std::string trigger, std::function<Picture()> board)
    : path_(std::move(path)), trigger_(std::move(trigger)), board_(std::move(board)) {
    struct stat st;
    // A trailing slash counts as a directory even when nothing exists there yet.
    directory_ = (!path_.empty() && path_.back() == '/') || (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (directory_ && path_.back() != '/') path_ += '/';
}

void DisplayCapture::feed(uint8_t byte) {
    if (trigger_.empty()) return;
    if (byte == '\n') {
        line_.clear();
        line_matched_ = false;
        return;
    }
    if (byte == '\r' || line_matched_) return;
    if (line_.size() < 4096) line_.push_back(char(byte));
    // A prompt need not end its line: the text counts as soon as it is out.
    if (line_.size() >= trigger_.size() && line_.compare(line_.size() - trigger_.size(), trigger_.size(), trigger_) == 0) {
        line_matched_ = true;
        // The wait restarts only when no request is open, so further matches do not hold up an
        // earlier one.
        if (!pending_) frames_waited_ = 0;
        pending_++;
    }
}

void DisplayCapture::frame(const ChipDisplay& display) {
    if (!pending_) return;
    // The frame under way when the text came out may be half old: the picture is the next one.
    frames_waited_++;
    if (frames_waited_ < 2 || (!board_ && !display.picture_complete())) return;
    // With this bit set the chip set's picture waits for a third frame instead of the second.
    if (!board_ && display.reg(0x100) & 0x0004 && frames_waited_ < 3) return;
    save(display);
    pending_--;
    frames_waited_ = 0;
}

void DisplayCapture::finish(const ChipDisplay& display) {
    if (trigger_.empty()) save(display);
}

void DisplayCapture::save(const ChipDisplay& display) {
    Picture p = board_ ? board_() : display.picture();
    std::string file = path_;
    if (directory_) {
        char name[32];
        snprintf(name, sizeof name, "frame-%04u.png", written_);
        file += name;
    }
    // The number goes up even when the write fails, and only the first failure is kept and
    // printed.
    written_++;
    std::string why = png_write(file, p.width, p.height, p.rgb);
    if (!why.empty() && error_.empty()) {
        error_ = why;
        fprintf(stderr, "ruze: display: %s\n", why.c_str());
    }
}

} // namespace ruze
