/*
 * Turns each generated token id into text for the sink and keeps reasoning apart from answer text.
 * handle routes every id: an end token closes the message, a channel token starts collecting a
 * header in header_, a message token reads the collected name and may switch reasoning_, and any
 * other id goes to the header or to ordinary text. A short alphabetic piece waits in held_ until
 * the next token shows whether it names a channel. All output goes through send, which passes
 * pending_ and the current reasoning_ flag to stream_utf8; finish must come last.
 */
#include "gpu/harmony_handler.h"

#include "core/unicode.h"
#include "core/utf8.h"

namespace velmor {

namespace {

// A header that grows past 20 bytes is given up as a header and sent as ordinary text.
constexpr std::size_t kMaxHeaderBytes = 20;
constexpr std::size_t kMaxHeldBytes = 15;

// A piece that may be (part of) a channel name: 1 to 15 bytes after trimming,
// every character an ASCII letter or an alphabetic character from U+00AA on.
bool may_be_channel_name(std::string_view piece) {
    const std::string text = utf8_lossy(piece);
    const std::string_view w = trim_white_space(text);
    // The limit applies after trimming: " analysis" (8 bytes) passes, while "Hello world" fails
    // below because the inner space is not a letter.
    if (w.empty() || w.size() > kMaxHeldBytes) return false;
    std::size_t i = 0;
    while (i < w.size()) {
        const char32_t c = utf8_next(w, i);
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Digits, punctuation and anything else below U+00AA that is not an ASCII letter reject
        // the whole piece.
        if (!ascii_letter && !(c >= 0xAA && is_alphabetic(c))) return false;
    }
    return true;
}

std::string channel_name(std::string_view bytes) {
    // Trimmed and lowercased, so " Final" compares equal to "final".
    return to_lower_full(trim_white_space(utf8_lossy(bytes)));
}

}  // namespace

void HarmonyTokenHandler::release_held() {
    if (!held_) return;
    // held_ is emptied before sending, so nothing is held once send runs.
    const std::string piece = std::move(*held_);
    held_.reset();
    send(piece);
}

void HarmonyTokenHandler::end_of_message() {
    // The held piece goes out before the flush so it keeps its place in the text.
    release_held();
    flush_utf8(pending_, reasoning_, sink_);
}

void HarmonyTokenHandler::message_start() {
    std::optional<std::string> name;
    // A piece held just before the message token is taken as the channel name and is never sent.
    if (held_) {
        name = channel_name(*held_);
        held_.reset();
    } else if (in_header_) {
        name = channel_name(header_);
        header_.clear();
    }
    in_header_ = false;
    // Names other than "analysis" and "final" leave the current mode as it is.
    if (!name) return;
    if (*name == "analysis") {
        reasoning_ = true;
        // Bytes still pending from the previous channel are dropped, not sent under the new one.
        pending_.clear();
    } else if (*name == "final") {
        reasoning_ = false;
        pending_.clear();
    }
}

void HarmonyTokenHandler::header_token(std::uint32_t id) {
    if (is_special_token(tok_, id)) return;
    header_ += utf8_lossy(decode_token(tok_, id));
    // Example: pieces adding up to 21 bytes end header mode, and those 21 bytes go out as text.
    if (header_.size() > kMaxHeaderBytes) {
        const std::string text = std::move(header_);
        header_.clear();
        in_header_ = false;
        send(text);
    }
}

void HarmonyTokenHandler::ordinary_token(std::uint32_t id) {
    if (is_special_token(tok_, id)) return;  // a held piece stays held
    const std::string piece = decode_token(tok_, id);
    // With no message token in the vocabulary there are no channel names, so nothing is held.
    if (tok_.message_id == NO_TOKEN) {
        send(piece);
    } else if (may_be_channel_name(piece)) {
        // Only one piece is held at a time: when two name-like pieces arrive in a row, the first
        // is sent as the second is taken.
        release_held();
        held_ = piece;
    } else {
        release_held();
        send(piece);
    }
    in_header_ = false;
}

void HarmonyTokenHandler::handle(std::uint64_t t) {
    const auto id = static_cast<std::uint32_t>(t);
    // The end token closes a message only when the vocabulary also has a return token.
    if (tok_.return_id != NO_TOKEN && id == tok_.end_id) {
        end_of_message();
    } else if (id == tok_.channel_id && id != NO_TOKEN) {
        release_held();
        header_.clear();
        in_header_ = true;
    } else if (id == tok_.message_id && id != NO_TOKEN) {
        message_start();
    } else if (in_header_) {
        header_token(id);
    } else {
        ordinary_token(id);
    }
}

void HarmonyTokenHandler::finish() {
    release_held();
    flush_utf8(pending_, reasoning_, sink_);
    // An unfinished header is dropped here, never sent.
    header_.clear();
    in_header_ = false;
}

}  // namespace velmor
