// The lexer follows Jinja's rules closely, because chat templates rely on the
// exact whitespace that its trim_blocks / lstrip_blocks produce.
#include "text/jinja/lexer.h"

#include <cerrno>
#include <cstdlib>


#include "core/unicode.h"
#include "core/utf8.h"
#include "text/jinja/internal.h"

namespace velmor::jinja {
namespace {

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names follow Python's identifier rules, so non-ASCII letters are allowed.
// Returns the length of the identifier character at s[i] (0 when none).
std::size_t ident_char_at(std::string_view s, std::size_t i, bool start) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return (start ? is_ident_start(s[i]) : is_ident_char(s[i])) ? 1 : 0;
    if (utf8_sequence_length(s, i) == 0) return 0;
    std::size_t j = i;
    const char32_t cp = utf8_next(s, j);
    const bool ok = start ? is_identifier_start(cp) : is_identifier_continue(cp);
    return ok ? j - i : 0;
}

// Length of the run of Python white space at s[pos].
std::size_t space_run(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_python_space(next_char(s, j))) break;
        i = j;
    }
    return i - pos;
}

bool all_space(std::string_view s) { return space_run(s, 0) == s.size(); }

std::string rstrip(std::string_view s) { return py_strip(s, false, true); }

class Lexer {
public:
    // Every "\r\n" and every lone "\r" becomes "\n", so the rest of the lexer only ever sees "\n".
    // For example, "a\r\nb\r" becomes "a\nb\n", and then "a\nb" once the trailing newline is
    // dropped.
    Lexer(std::string_view source, const Options& options) : opt_(options) {
        // Newlines are normalised to \n and one trailing newline is dropped.
        src_.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] == '\r') {
                src_ += '\n';
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            } else {
                src_ += source[i];
            }
        }
        // Only a single newline is removed. "a\n\n" keeps one newline.
        if (!opt_.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();
    }

    std::vector<Token> run() {
        // This is true when the text before the next tag begins at the start of a line. That holds
        // at the very start of the source, and after any tag whose end consumed a newline.
        // strip_before needs it to decide whether lstrip_blocks may strip a segment that contains
        // no newline of its own.
        bool line_starting = true;
        while (pos_ < src_.size()) {
            std::size_t tag = find_tag(pos_);
            if (tag == std::string::npos) {
                emit_data(src_.substr(pos_));
                pos_ = src_.size();
                break;
            }
            char kind = src_[tag + 1];  // '{', '%' or '#'
            // Only '-' or '+' right after the tag opener counts as a sign. Anything else leaves
            // sign as '\0', and the character is lexed as part of the tag.
            char sign = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
            if (sign != '-' && sign != '+') sign = '\0';
            std::string text = src_.substr(pos_, tag - pos_);
            // The '-' sign strips the preceding text before any kind of tag. lstrip_blocks applies
            // only to block and comment tags, never to "{{".
            strip_before(text, sign, kind != '{', line_starting);
            emit_data(std::move(text));
            std::size_t after = tag + 2 + (sign ? 1 : 0);
            if (kind == '#') {
                line_starting = comment(after);
            } else if (kind == '%' && raw_begin(tag, after)) {
                line_starting = raw_body(src_[pos_ - 1] == '\n');
            } else {
                line_starting = tag_body(kind, after);
            }
        }
        // An eof token is always appended, so even an empty source yields exactly one token.
        push(Tok::eof, "");
        return std::move(tokens_);
    }

private:
    // The options are held by reference, so they must outlive the Lexer. tokenize keeps both
    // within one call.
    const Options& opt_;
    std::string src_;
    std::size_t pos_ = 0;
    std::vector<Token> tokens_;
    // This is the stack of brackets opened inside the current tag. A tag end is only recognised
    // while it is empty. In "{{ {'a':{}}}}" the two inner '}' pop the stack first, and only the
    // last "}}" closes the tag.
    std::vector<char> balance_;

    // This rescans from the start on every call. It is used only when building error messages, so
    // the cost is paid at most once.
    int line_at(std::size_t p) const {
        int line = 1;
        for (std::size_t i = 0; i < p && i < src_.size(); ++i)
            if (src_[i] == '\n') ++line;
        return line;
    }
    int line_ = 1;
    std::size_t line_pos_ = 0;
    // Callers always pass a non-decreasing p. A smaller p would not recount; it would return the
    // later line already reached.
    int current_line(std::size_t p) {
        // Positions only move forward, so count incrementally.
        for (; line_pos_ < p && line_pos_ < src_.size(); ++line_pos_)
            if (src_[line_pos_] == '\n') ++line_;
        return line_;
    }

    // raise never returns. comment() and raw_body() depend on this, because they have no return
    // after their error call.
    [[noreturn]] void error(const std::string& msg, std::size_t p) {
        raise(msg + " (line " + std::to_string(line_at(p)) + ")");
    }

    void push(Tok t, std::string text) {
        Token tok;
        tok.type = t;
        // The line recorded is the one at pos_. For data this is its first character, for a tag
        // begin it is just after the opener, and for a string it is the opening quote.
        tok.line = current_line(pos_);
        tok.text = std::move(text);
        tokens_.push_back(std::move(tok));
    }

    void emit_data(std::string text) {
        if (!text.empty()) push(Tok::data, std::move(text));
    }

    std::size_t find_tag(std::size_t from) const {
        std::size_t p = from;
        while (true) {
            p = src_.find('{', p);
            // A '{' that is the last character of the source, or that is followed by anything
            // other than '{', '%' or '#', stays plain text.
            if (p == std::string::npos || p + 1 >= src_.size()) return std::string::npos;
            char c = src_[p + 1];
            if (c == '{' || c == '%' || c == '#') return p;
            ++p;
        }
    }

    void strip_before(std::string& text, char sign, bool block_like, bool line_starting) {
        if (sign == '-') {
            // This strips all trailing white space, including newlines, from the text before the
            // tag.
            text = rstrip(text);
        } else if (sign != '+' && opt_.lstrip_blocks && block_like) {
            std::size_t nl = text.rfind('\n');
            std::size_t l_pos = nl == std::string::npos ? 0 : nl + 1;
            // When there is no newline (l_pos is 0), the text is stripped only if it began at a
            // line start. "a\n  " becomes "a\n", but "x  " in the middle of a line is kept.
            if ((l_pos > 0 || line_starting) && l_pos < text.size() &&
                all_space(std::string_view(text).substr(l_pos)))
                text.resize(l_pos);
        }
    }

    // Matches a block end at p: "+%}", "-%}" + spaces, or "%}" + optional newline.
    // Returns the position after it, or npos.
    std::size_t block_end_at(std::size_t p, char close) const {
        auto starts = [&](std::size_t at, std::string_view s) { return src_.compare(at, s.size(), s) == 0; };
        std::string end = std::string(1, close) + "}";
        // "+%}" turns off trim_blocks for this tag.
        if (starts(p, "+" + end)) return p + 3;
        // "-%}" also removes all the white space that follows, newlines included.
        if (starts(p, "-" + end)) return p + 3 + space_run(src_, p + 3);
        if (starts(p, end)) {
            std::size_t q = p + 2;
            if (opt_.trim_blocks && q < src_.size() && src_[q] == '\n') ++q;
            return q;
        }
        return std::string::npos;
    }

    bool comment(std::size_t after) {
        for (std::size_t p = after; p < src_.size(); ++p) {
            // Only '#', '-' or '+' can start a comment end, so other characters are skipped
            // without a comparison.
            if (src_[p] != '#' && src_[p] != '-' && src_[p] != '+') continue;
            std::size_t e = block_end_at(p, '#');
            if (e != std::string::npos) {
                pos_ = e;
                // With trim_blocks, "{# a #}\n" ends just after the newline, so this returns true.
                return src_[e - 1] == '\n';
            }
        }
        error("missing end of comment tag", after);
    }

    // `{% raw %}` (sign and spaces allowed). On a match, pos_ moves past it.
    bool raw_begin(std::size_t tag, std::size_t after) {
        std::size_t p = after + space_run(src_, after);
        if (src_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        std::size_t q = p + space_run(src_, p);
        // A name such as "rawx" directly after "raw" is not the raw directive. The tag is then
        // lexed as an ordinary block.
        if (q == p && q < src_.size() && is_ident_char(src_[q])) return false;
        if (src_.compare(q, 3, "-%}") == 0) {
            // "-%}" after raw also eats the following white space. The raw body then starts after
            // it.
            pos_ = q + 3 + space_run(src_, q + 3);
            return true;
        }
        if (src_.compare(q, 2, "%}") == 0) {
            pos_ = q + 2;
            return true;
        }
        return false;
    }

    bool raw_body(bool line_starting) {
        // Everything up to a matching endraw tag is emitted verbatim as data, tags included. A
        // "{%" that does not form a full endraw tag is simply part of the body.
        for (std::size_t p = pos_; p < src_.size(); ++p) {
            if (src_.compare(p, 2, "{%") != 0) continue;
            std::size_t q = p + 2;
            char sign = (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ? src_[q] : '\0';
            if (sign) ++q;
            q += space_run(src_, q);
            if (src_.compare(q, 6, "endraw") != 0) continue;
            q += 6;
            q += space_run(src_, q);
            std::size_t e = block_end_at(q, '%');
            if (e == std::string::npos) continue;
            std::string text = src_.substr(pos_, p - pos_);
            // The body's tail is stripped by the endraw tag's own sign and by lstrip_blocks, just
            // like the text before any block tag.
            strip_before(text, sign, true, line_starting);
            emit_data(std::move(text));
            pos_ = e;
            return src_[e - 1] == '\n';
        }
        error("missing end of raw directive", pos_);
    }

    // Tokens of a {{ }} or {% %} tag; returns whether the end consumed a newline.
    bool tag_body(char kind, std::size_t after) {
        // pos_ is moved to after the opener before pushing, so the begin token carries the tag's
        // line.
        pos_ = after;
        push(kind == '{' ? Tok::var_begin : Tok::block_begin, "");
        // The bracket stack starts empty for each tag.
        balance_.clear();
        while (true) {
            if (pos_ >= src_.size()) error(kind == '{' ? "unexpected end of template, expected '}}'" : "unexpected end of template, expected '%}'", pos_);
            if (balance_.empty()) {
                if (kind == '%') {
                    // The end is checked before operators. This makes "-%}" close the tag, while
                    // in "{% if a - b %}" the '-' fails this test and becomes an operator.
                    std::size_t e = block_end_at(pos_, '%');
                    if (e != std::string::npos) {
                        push(Tok::block_end, "");
                        pos_ = e;
                        return src_[e - 1] == '\n';
                    }
                } else {
                    if (src_.compare(pos_, 3, "-}}") == 0) {
                        push(Tok::var_end, "");
                        pos_ += 3;
                        pos_ += space_run(src_, pos_);
                        // If no white space followed "-}}", the previous character is '}', so the
                        // result is false.
                        return src_[pos_ - 1] == '\n';
                    }
                    if (src_.compare(pos_, 2, "}}") == 0) {
                        push(Tok::var_end, "");
                        pos_ += 2;
                        // A plain "}}" never consumes a newline, even with trim_blocks.
                        return false;
                    }
                }
            }
            // White space is skipped only after the end test, which lets "-}}" and "%}" follow
            // spaces.
            std::size_t ws = space_run(src_, pos_);
            if (ws) {
                pos_ += ws;
                continue;
            }
            char c = src_[pos_];
            if (is_digit(c)) {
                number();
            } else if (std::size_t n = ident_char_at(src_, pos_, true)) {
                std::size_t s = pos_;
                pos_ += n;
                while (pos_ < src_.size()) {
                    std::size_t k = ident_char_at(src_, pos_, false);
                    if (!k) break;
                    pos_ += k;
                }
                push(Tok::name, src_.substr(s, pos_ - s));
            } else if (c == '\'' || c == '"') {
                string_literal();
            } else {
                op();
            }
        }
    }

    void number() {
        // Float: digits(_digits)* then (.digits)? e[+-]digits, or .digits.
        std::size_t s = pos_;
        // Returns the end of a digit run, or npos when there is no digit at p. An underscore is
        // accepted only between two digits, so "1__2" stops at the first underscore.
        auto digits = [&](std::size_t p) {
            std::size_t q = p;
            if (q >= src_.size() || !is_digit(src_[q])) return std::string::npos;
            while (q < src_.size()) {
                if (is_digit(src_[q])) ++q;
                else if (src_[q] == '_' && q + 1 < src_.size() && is_digit(src_[q + 1])) ++q;
                else break;
            }
            return q;
        };
        // After a '.', as in "t.1.2", only integer digits are read. That gives the tokens t . 1 .
        // 2 rather than the float 1.2.
        bool after_dot = s > 0 && src_[s - 1] == '.';
        std::size_t int_end = digits(s);
        std::size_t p = int_end;
        bool is_float = false;
        if (!after_dot) {
            std::size_t q = p;
            if (q < src_.size() && src_[q] == '.') {
                std::size_t f = digits(q + 1);
                // "1." with no digits after the dot is not a float. The dot is left for op(), so
                // "1.e5" lexes as 1, '.', e5.
                if (f != std::string::npos) q = f, is_float = true;
            }
            if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
                std::size_t r = q + 1;
                if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) ++r;
                std::size_t f = digits(r);
                if (f != std::string::npos) q = f, is_float = true;
            }
            if (is_float) p = q;
        }
        std::string text;
        for (std::size_t i = s; i < p; ++i)
            if (src_[i] != '_') text += src_[i];
        if (is_float) {
            Token t;
            t.type = Tok::floating;
            t.line = current_line(pos_);
            // The underscores have already been removed. An overflowing exponent such as 1e999
            // gives strtod's infinity.
            t.float_value = std::strtod(text.c_str(), nullptr);
            tokens_.push_back(t);
            pos_ = p;
            return;
        }
        // Integers: 0x / 0o / 0b prefixes, a leading zero only for zero itself.
        if (src_[s] == '0' && s + 1 < src_.size() && std::string("xXoObB").find(src_[s + 1]) != std::string::npos) {
            int base = (src_[s + 1] == 'x' || src_[s + 1] == 'X') ? 16 : (src_[s + 1] == 'o' || src_[s + 1] == 'O') ? 8 : 2;
            std::size_t q = s + 2;
            std::string body;
            while (q < src_.size()) {
                char d = src_[q];
                // 99 is larger than every base, so any non-digit character stops the loop.
                int val = is_digit(d) ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10 : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : 99;
                // In prefixed literals, underscores are skipped anywhere, including leading or
                // doubled ones.
                if (d == '_' ) { ++q; continue; }
                // A digit too large for the base ends the literal. "0b102" lexes as 2 followed by
                // the integer 2.
                if (val >= base) break;
                body += d;
                ++q;
            }
            // A prefix with no digits, such as "0x", is an error.
            if (body.empty()) error("invalid number literal", s);
            integer_token(body, base, s, q);
            return;
        }
        if (text.size() > 1 && text[0] == '0') {
            // Jinja reads "0_0" and "00" as zero, but "012" as 0 followed by 12.
            std::size_t zeros = 0;
            while (zeros < text.size() && text[zeros] == '0') ++zeros;
            if (zeros != text.size()) {
                // Only the "0" is consumed here. Lexing resumes at "12" on the next pass.
                p = s + 1;
                text = "0";
            }
        }
        integer_token(text, 10, s, p);
    }

    // The integer spelled by `digits` (no sign, no underscores) in `base`,
    // read from s up to end; values past the int64 range are refused.
    void integer_token(const std::string& digits, int base, std::size_t s, std::size_t end) {
        // errno must be cleared first, because strtoull only sets it when a value overflows.
        errno = 0;
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
        // Literals carry no sign, since '-' is a separate operator. So 9223372036854775808 is
        // refused even when it is written after a minus.
        if (errno == ERANGE || v > 9223372036854775807ULL) error("integer literal too large", s);
        Token t;
        t.type = Tok::integer;
        t.line = current_line(pos_);
        t.int_value = static_cast<std::int64_t>(v);
        tokens_.push_back(t);
        pos_ = end;
    }

    void string_literal() {
        char q = src_[pos_];
        std::size_t s = pos_;
        std::size_t p = pos_ + 1;
        std::string out;
        while (true) {
            if (p >= src_.size()) error("unexpected end of string literal", s);
            char c = src_[p];
            if (c == q) {
                ++p;
                break;
            }
            // Any other character, including a raw newline, is copied as it is.
            if (c != '\\') {
                out += c;
                ++p;
                continue;
            }
            if (p + 1 >= src_.size()) error("unexpected end of string literal", s);
            char e = src_[p + 1];
            p += 2;
            switch (e) {
                case '\n': break;  // line continuation
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x':
                case 'u':
                case 'U': {
                    std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (p + n > src_.size()) error("truncated escape in string literal", s);
                    std::uint32_t cp = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        char d = src_[p + i];
                        int val = is_digit(d) ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10 : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : -1;
                        if (val < 0) error("truncated escape in string literal", s);
                        cp = cp * 16 + static_cast<std::uint32_t>(val);
                    }
                    p += n;
                    // Surrogates would make the output ill-formed UTF-8.
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        error("illegal Unicode character in string literal", s);
                    utf8_append(out, cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                        // An octal escape takes up to three digits in total, so its value is at
                        // most 0777 = 511. That value is then encoded as UTF-8.
                        for (int i = 0; i < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++i, ++p)
                            cp = cp * 8 + static_cast<std::uint32_t>(src_[p] - '0');
                        utf8_append(out, cp);
                    } else {
                        // Unknown escapes keep their backslash, so "\d" stays as the two
                        // characters \d.
                        out += '\\';
                        out += e;
                    }
            }
        }
        // pos_ is set to the opening quote so the token gets that line. It is then moved past the
        // closing quote.
        pos_ = s;
        push(Tok::string, std::move(out));
        pos_ = p;
    }

    void op() {
        static const char* const two[] = {"//", "**", "==", "!=", "<=", ">="};
        // Two-character operators are tried first, so "**" is not read as two '*' tokens.
        for (const char* t : two) {
            if (src_.compare(pos_, 2, t) == 0) {
                push(Tok::op, t);
                pos_ += 2;
                return;
            }
        }
        char c = src_[pos_];
        static const std::string singles = "+-/*%~[](){}<>=.:|,;";
        // A lone '!' is not in the list and is rejected; only "!=" is accepted.
        if (singles.find(c) == std::string::npos) error(std::string("unexpected char '") + c + "'", pos_);
        if (c == '(' || c == '[' || c == '{') {
            balance_.push_back(c);
        } else if (c == ')' || c == ']' || c == '}') {
            char open = c == ')' ? '(' : c == ']' ? '[' : '{';
            // Closers must match the innermost opener. In "{{ (a] }}", or with a '}' when nothing
            // is open, the tag fails here.
            if (balance_.empty() || balance_.back() != open) error(std::string("unexpected '") + c + "'", pos_);
            balance_.pop_back();
        }
        push(Tok::op, std::string(1, c));
        ++pos_;
    }
};

}  // namespace

// The Lexer and its normalised copy of the source last only for this call, and the tokens are
// returned by move.
std::vector<Token> tokenize(std::string_view source, const Options& options) {
    Lexer lexer(source, options);
    return lexer.run();
}

}  // namespace velmor::jinja
