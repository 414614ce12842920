// Runs the fuzzer's entry point on every file named on the command line, or
// found in a named directory, without libFuzzer: the corpus is then checked
// by every build, with the sanitizers it has or none.  The entry point aborts
// on a mismatch; this driver adds only faults in reading the inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The regular files that `arg` names: itself, or those in it, sorted.
std::vector<std::filesystem::path> inputs_in(const std::filesystem::path &arg) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
        for (const auto &entry : std::filesystem::directory_iterator(arg, error))
            if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(arg, error)) {
        files.push_back(arg);
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool replay(const std::filesystem::path &file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // Exactly the input's size, so that a sanitizer sees a read past it, as
    // libFuzzer arranges.
    std::vector<uint8_t> data(error ? 0 : size);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (error || !in) {
        std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
        return false;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    for (int a = 1; a < argc; ++a) {
        const auto files = inputs_in(argv[a]);
        if (files.empty()) {
            std::fprintf(stderr, "%s: no inputs there\n", argv[a]);
            return 1;
        }
        for (const auto &file : files) {
            if (!replay(file)) return 1;
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    return 0;
}
