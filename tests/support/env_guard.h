/*
 * Records each variable's value the first time the guard touches it, in a map keyed by name, then
 * applies the new value with setenv or unsetenv. Destruction applies the recorded values back, so
 * a variable that was unset before is unset again.
 */
#pragma once
// Sets or removes environment variables for one test and restores them.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velmor::test {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
    // A null value removes the variable, as std::getenv reports one unset.
    EnvGuard(const std::string& name, const char* value) { set(name, value); }
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) apply(name, old);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first set() of a name saves it, so after set("X", "a") and then set("X", "b")
        // the destructor restores the value X had before either call, not "a".
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }
    void set(const std::string& name, const char* value) {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmor::test
