// zr4-fakeupscale: stands in for the upscaler program in tests. It takes the
// upscaler's argument vector (-i in -o out -n model -s scale -m models
// -f png [-g gpu]) and writes every PNG of the input folder into the output
// folder under the same name, enlarged by nearest neighbour. The model name
// chooses a failure instead:
//   fail-exit-N  exits with code N and writes nothing
//   drop-one     leaves out the last picture
//   short-one    writes the first picture one pixel narrower
//   late-header  the same, with an empty IDAT chunk ahead of its header chunk
//   wait         writes "waiting" into the output folder, then waits until killed
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "texture_replacement/files.h"
#include "texture_replacement/image.h"

namespace fs = std::filesystem;
using zr4::texrep::Image;

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (argc % 2 == 0 || !args.count("-i") || !args.count("-o") || !args.count("-s")) {
        std::fprintf(stderr, "usage: zr4-fakeupscale -i IN -o OUT -n MODEL -s SCALE [-m MODELS -f png -g GPU]\n");
        return 2;
    }
    const std::string model = args.count("-n") ? args["-n"] : "";
    const int scale = std::atoi(args["-s"].c_str());
    if (scale < 1 || scale > 16) return 2;
    if (model.rfind("fail-exit-", 0) == 0) return std::atoi(model.c_str() + 10);
    const fs::path in = args["-i"], out = args["-o"];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (model == "wait") {
        std::FILE* marker = std::fopen((out / "waiting").c_str(), "w");
        if (marker) std::fclose(marker);
        for (;;) pause();
    }

    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(in, ec))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (model == "drop-one" && !files.empty()) files.pop_back();
    for (size_t n = 0; n < files.size(); ++n) {
        Image src;
        std::string error;
        if (!zr4::texrep::read_png(files[n], src, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        Image big{src.width * scale, src.height * scale, {}};
        const bool narrow = (model == "short-one" || model == "late-header") && n == 0;
        if (narrow) big.width -= 1;
        big.pixels.resize(static_cast<size_t>(big.width) * big.height);
        for (int y = 0; y < big.height; ++y)
            for (int x = 0; x < big.width; ++x)
                big.pixels[static_cast<size_t>(y) * big.width + x] = src.at(x / scale, y / scale);
        if (!zr4::texrep::write_png(out / files[n].filename(), big, error, false)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        if (narrow && model == "late-header") {
            std::vector<uint8_t> bytes;
            if (!zr4::texrep::read_file(out / files[n].filename(), bytes)) return 1;
            // Length 0, "IDAT", and the CRC of the type alone.
            const uint8_t empty_idat[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xaf, 0x06, 0x1e};
            bytes.insert(bytes.begin() + 8, empty_idat, empty_idat + 12);
            std::FILE* file = std::fopen((out / files[n].filename()).c_str(), "wb");
            if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
                return 1;
        }
    }
    return 0;
}
