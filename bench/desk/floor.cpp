// The floor of an ingest: open each archive with libzip and read and inflate
// every member once, in one pass, keeping nothing. Prints the seconds taken and
// the bytes inflated.
//   desk_floor LIST   (a file with one archive path a line)
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: desk_floor LIST\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    std::string path;
    unsigned long long bytes = 0, archives = 0;
    static char buf[1 << 16];
    const auto start = std::chrono::steady_clock::now();
    while (std::getline(list, path)) {
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!z) return 1;
        const zip_int64_t n = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
            if (!f) continue;
            zip_int64_t r;
            while ((r = zip_fread(f, buf, sizeof buf)) > 0) bytes += zip_uint64_t(r);
            zip_fclose(f);
        }
        zip_discard(z);
        ++archives;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %llu %llu\n", s, archives, bytes);
    return 0;
}
