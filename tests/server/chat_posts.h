#pragma once
// Chat requests as the end-to-end server tests send them, byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::test {

// The body of a chat of one "Hi", answered with at most `max_tokens` tokens.
inline std::string request(std::uint64_t max_tokens) {
    return R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":)" + std::to_string(max_tokens) + "}";
}

// A chat request with `body`, on a connection that may go on.
inline std::string chat_post(const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A chat request after which the server closes the connection.
inline std::string closing_chat(const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A chat body of `size` bytes (at least 60): one user message of one word of
// letters, a single piece for the tokenizer to build up, pair by pair.
inline std::string one_word_body(std::size_t size) {
    const std::string lead = R"({"messages":[{"role":"user","content":")", tail = "\"}]}";
    return lead + std::string(size - lead.size() - tail.size(), 'x') + tail;
}

// A chat body of about `bytes` bytes of one-letter user messages.
inline std::string many_messages(std::size_t bytes) {
    const std::string message = R"({"role":"user","content":"a"})";
    std::string body = R"({"messages":[)" + message;
    while (body.size() + message.size() + 32 < bytes) body += "," + message;
    return body + R"(],"max_tokens":5})";
}

}  // namespace velmor::test
