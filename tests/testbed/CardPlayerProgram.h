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

// A file of its own of `bytes` zero bytes, mapped shared; removed at the end.
class SharedFile {
public:
    SharedFile(const std::string& stem, size_t bytes) : dir(stem), bytes(bytes)
    {
        const int fd = dir.ok() ? ::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd < 0) {
            return;
        }
        if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
            void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            map = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        }
        ::close(fd);
    }
    ~SharedFile()
    {
        if (map != nullptr) {
            munmap(map, bytes);
        }
    }
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    std::string path() const { return dir / "file"; }

    uint8_t* map = nullptr;

private:
    testfile::Scratch dir;
    size_t bytes;
};

// A card node file of the small card (cardhost) for the player to map.
class CardFile : public SharedFile {
public:
    CardFile() : SharedFile("card-player-node", cardhost::kMappingBytes) {}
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
