// Files in the tests: reading and writing whole ones, counting what a text
// holds, and a scratch directory that goes with its owner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testfile {

// The whole file; empty when it cannot be read.
inline std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool write(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// How often `what` stands in `text`, not overlapping.
inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// A directory under /tmp, removed with everything in it when this goes.
class Scratch {
public:
    explicit Scratch(const std::string& stem = "quorvin-test")
    {
        std::string name = "/tmp/" + stem + "-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    ~Scratch()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testfile
