/*
 * Makes bytes that ought to be UTF-8 into valid UTF-8. Well-formed sequences are copied unchanged.
 * Each lead byte that cannot start a sequence, and each sequence that breaks off early, becomes
 * one U+FFFD.
 */
#include "models/utf8.hpp"

namespace ostrel::models {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // How many continuation bytes the lead byte asks for, and the range of the first one.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, lo = 0xA0;
        } else if (c == 0xED) {
            need = 2, hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            need = 2;
        } else if (c == 0xF0) {
            need = 3, lo = 0x90;
        } else if (c == 0xF4) {
            need = 3, hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        // The loop stops at the first byte out of range without consuming it. That byte then
        // starts the next round, so a valid character after a cut-off sequence is kept. A sequence
        // cut off by the end of input also becomes one U+FFFD.
        for (; got < need && j < bytes.size(); ++got, ++j) {
            auto b = static_cast<unsigned char>(bytes[j]);
            if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (need > 0 && got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

}  // namespace ostrel::models
