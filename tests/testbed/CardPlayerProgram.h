// The card-player program run by a test: a card node file with its shared
// mapping for it to play into, and the program with everything it wrote
// printed when the test fails.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CardHost.h"
#include "ChildProgram.h"
#include "Files.h"
#include "Programs.h"

namespace testbed_test {

// A card node file of the small card and its shared mapping, removed at the end.
class CardFile {
public:
    CardFile()
    {
        const int fd = dir.ok() ? ::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd < 0) {
            return;
        }
        if (ftruncate(fd, static_cast<off_t>(cardhost::kMappingBytes)) == 0) {
            void* m = mmap(nullptr, cardhost::kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            map = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        }
        ::close(fd);
    }
    ~CardFile()
    {
        if (map != nullptr) {
            munmap(map, cardhost::kMappingBytes);
        }
    }
    CardFile(const CardFile&) = delete;
    CardFile& operator=(const CardFile&) = delete;

    std::string path() const { return dir / "card"; }

    testfile::Scratch dir{"card-player-node"};
    uint8_t* map = nullptr;
};

class PlayerChild : public ChildProgram {
public:
    // With `input`, the program's standard input is that file.
    bool start(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::vector<std::string> all{testprog::player()};
        all.insert(all.end(), args.begin(), args.end());
        return ChildProgram::start(all, input);
    }
};

}  // namespace testbed_test
