// The chain server list reader on arbitrary file contents. The bytes are
// written to an in-memory file that the reader opens by path, as it opens
// the real configuration. Besides the sanitizers, the reader's contract is
// checked: a refused file leaves the caller's list exactly as it was, an
// accepted one holds one or more entries, each with a non-empty host and a
// port from 1 to 65535.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "vek_chain_config.h"

namespace {

int file_fd = -1;
char file_path[64];

void prepare_file() {
    if (file_fd != -1) return;
    file_fd = memfd_create("vek-fuzz-config", 0);
    if (file_fd == -1) {
        std::perror("memfd_create");
        std::abort();
    }
    std::snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
}

void write_file(const uint8_t *data, size_t size) {
    if (ftruncate(file_fd, 0) == -1) std::abort();
    size_t written = 0;
    while (written < size) {
        ssize_t n = pwrite(file_fd, data + written, size - written, static_cast<off_t>(written));
        if (n <= 0) std::abort();
        written += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    prepare_file();
    write_file(data, size);

    // A list the caller already holds, allocated as the reader allocates,
    // to see that a refusal leaves it be and an acceptance releases it.
    vek_chain_config config = {nullptr, 0};
    config.servers = static_cast<vek_chain_server *>(std::malloc(sizeof(vek_chain_server)));
    if (config.servers == nullptr) return 0;
    config.servers[0].host = strdup("held.example");
    config.servers[0].port = 4242;
    config.count = 1;
    vek_chain_server *held = config.servers;

    if (vek_chain_config_load(&config, file_path) == 0) {
        if (config.servers != held || config.count != 1 || held->port != 4242 ||
            std::strcmp(held->host, "held.example") != 0) {
            std::abort();
        }
    } else {
        if (config.count == 0 || config.servers == nullptr) std::abort();
        for (size_t i = 0; i < config.count; i++) {
            const vek_chain_server &entry = config.servers[i];
            if (entry.host == nullptr || entry.host[0] == '\0' || entry.port == 0) std::abort();
        }
    }
    vek_chain_config_close(&config);
    if (config.servers != nullptr || config.count != 0) std::abort();
    return 0;
}
