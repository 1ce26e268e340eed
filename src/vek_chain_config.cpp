/* Chain server list reader.
 *
 * Not a JSON parser: a cursor walks the one accepted shape and refuses
 * everything else. The new list is built in a record of its own and only
 * moved into the caller's record once the whole text has been accepted, so a
 * refused file can never disturb the list the caller already holds. */
#include "vek_chain_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* The file text is zero-terminated and ends at its first zero byte, so a zero
 * under the cursor is the end of the text. */
typedef struct cursor {
    const char *at; /* next unread byte */
} cursor;

/* The space class of the POSIX locale: space, \t \n \v \f \r. */
static bool is_space(char b) {
    return b == ' ' || (b >= '\t' && b <= '\r');
}

static void skip_space(cursor *c) {
    while (is_space(*c->at)) c->at++;
}

/* Skips whitespace and returns the byte under the cursor, zero at the end. */
static char peek(cursor *c) {
    skip_space(c);
    return *c->at;
}

/* The accepted escapes: the byte after the backslash and the byte it stands
 * for. None yields a letter, so keys can only match when written plainly. */
static const struct {
    char written;
    char decoded;
} escapes[] = {
    {'"', 0x22}, {'/', 0x2F}, {'\\', 0x5C}, {'b', 0x08},
    {'f', 0x0C}, {'n', 0x0A}, {'r', 0x0D},  {'t', 0x09},
};

/* The byte that a backslash followed by b stands for, or -1 when that is no
 * accepted escape (\u included). */
static int escape_value(char b) {
    for (const auto &e : escapes) {
        if (e.written == b) return static_cast<unsigned char>(e.decoded);
    }
    return -1;
}

/* Reads one string token. On success stores new decoded text in *out (the
 * caller frees it) and moves past the closing quote; on failure allocates
 * nothing. Raw control bytes and bytes from 0x80 are taken as they stand. */
[[nodiscard]] static int parse_string(cursor *c, char **out) {
    if (peek(c) != '"') return 0;
    const char *open = c->at + 1;
    const char *close = open;
    size_t length = 0;
    while (*close != '"') {
        if (*close == '\0') return 0;
        if (*close == '\\') {
            close++; /* the escaped byte counts together with its backslash */
            if (*close == '\0') return 0;
        }
        close++;
        length++;
    }
    char *text = static_cast<char *>(malloc(length + 1));
    if (!text) return 0;
    size_t n = 0;
    for (const char *p = open; p < close; p++) {
        if (*p != '\\') {
            text[n++] = *p;
            continue;
        }
        int decoded = escape_value(*++p);
        if (decoded < 0) {
            free(text);
            return 0;
        }
        text[n++] = static_cast<char>(decoded);
    }
    text[n] = '\0';
    c->at = close + 1;
    *out = text;
    return 1;
}

/* Reads an unsigned decimal port, 1 to 65535; leading zeros are allowed. The
 * bound is checked before each digit so the value never passes 65535. */
[[nodiscard]] static int parse_port(cursor *c, uint16_t *out) {
    skip_space(c);
    unsigned value = 0;
    int digits = 0;
    for (; *c->at >= '0' && *c->at <= '9'; c->at++, digits++) {
        unsigned digit = static_cast<unsigned>(*c->at - '0');
        if (value > 6553 || (value == 6553 && digit > 5)) return 0;
        value = value * 10 + digit;
    }
    if (digits == 0 || value == 0) return 0;
    *out = static_cast<uint16_t>(value);
    return 1;
}

/* Reads one member of a server object into *found, which keeps whatever it
 * was given even on failure, so the caller has one release path. A port of 0
 * means "not seen": a port that was read is never 0. */
[[nodiscard]] static int parse_member(cursor *c, vek_chain_server *found) {
    char *key = nullptr;
    if (!parse_string(c, &key)) return 0;
    int ok = peek(c) == ':';
    if (ok) c->at++;
    if (ok && strcmp(key, "host") == 0) {
        ok = !found->host && parse_string(c, &found->host) && found->host[0] != '\0';
    } else if (ok && strcmp(key, "port") == 0) {
        ok = found->port == 0 && parse_port(c, &found->port);
    } else {
        ok = 0;
    }
    free(key);
    return ok;
}

/* Reads one server object, "," before its "}" allowed. On success *entry owns
 * a new host text; on failure nothing is allocated. */
[[nodiscard]] static int parse_server(cursor *c, vek_chain_server *entry) {
    if (peek(c) != '{') return 0;
    c->at++;
    vek_chain_server found = {nullptr, 0};
    int ok = 1;
    while (ok && peek(c) != '}') {
        ok = parse_member(c, &found);
        if (!ok) break;
        char next = peek(c);
        if (next == ',') {
            c->at++;
        } else if (next != '}') {
            ok = 0;
        }
    }
    if (!ok || !found.host || found.port == 0) {
        free(found.host);
        return 0;
    }
    c->at++;
    *entry = found;
    return 1;
}

/* Appends one entry, growing the array by exactly one. */
[[nodiscard]] static int append_server(vek_chain_config *list, vek_chain_server entry) {
    if (list->count >= SIZE_MAX / sizeof(vek_chain_server)) return 0;
    void *grown = realloc(list->servers, (list->count + 1) * sizeof(vek_chain_server));
    if (!grown) return 0;
    list->servers = static_cast<vek_chain_server *>(grown);
    list->servers[list->count++] = entry;
    return 1;
}

/* Reads the array of server objects into list: non-empty, and no "," before
 * its "]". On failure list keeps the entries read so far for the caller to
 * release. */
[[nodiscard]] static int parse_servers(cursor *c, vek_chain_config *list) {
    if (peek(c) != '[') return 0;
    c->at++;
    if (peek(c) == ']') return 0;
    for (;;) {
        vek_chain_server entry;
        if (!parse_server(c, &entry)) return 0;
        if (!append_server(list, entry)) {
            free(entry.host);
            return 0;
        }
        char next = peek(c);
        if (next != ',' && next != ']') return 0;
        c->at++;
        if (next == ']') return 1;
    }
}

/* Reads the whole text: the one top-level object, "," after the array
 * allowed, then nothing but whitespace. Same ownership as parse_servers. */
[[nodiscard]] static int parse_config(cursor *c, vek_chain_config *list) {
    if (peek(c) != '{') return 0;
    c->at++;
    int array_read = 0;
    while (peek(c) != '}') {
        char *key = nullptr;
        if (!parse_string(c, &key)) return 0;
        int is_servers = strcmp(key, "chain_servers") == 0;
        free(key);
        if (peek(c) != ':' || !is_servers || array_read) return 0;
        c->at++;
        if (!parse_servers(c, list)) return 0;
        char next = peek(c);
        if (next == ',') {
            c->at++;
            array_read = 1;
        } else if (next != '}') {
            return 0;
        }
    }
    c->at++;
    /* An empty list here means "{}": the array itself cannot be empty. */
    return peek(c) == '\0' && list->count > 0;
}

static_assert(sizeof(long) <= sizeof(size_t), "a file size plus one must fit in size_t");

/* Reads the whole file into a new zero-terminated buffer, or returns null.
 * Only a regular file is read: the end position of anything else (a
 * directory reports 2^63 - 1 on ext4) is no size to allocate. */
static char *read_file(const char *path) {
    FILE *file = fopen(path, "rb");
    if (!file) return nullptr;
    struct stat st;
    long size = -1;
    if (fstat(fileno(file), &st) != -1 && S_ISREG(st.st_mode) && fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    char *text = nullptr;
    if (size >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        size_t length = static_cast<size_t>(size);
        text = static_cast<char *>(malloc(length + 1));
        if (text && fread(text, 1, length, file) != length) {
            free(text);
            text = nullptr;
        }
        if (text) text[length] = '\0';
    }
    fclose(file);
    return text;
}

int vek_chain_config_load(vek_chain_config *config, const char *path) {
    if (!config || !path) return 0;
    char *text = read_file(path);
    if (!text) return 0;
    cursor c = {text};
    vek_chain_config fresh = {nullptr, 0};
    int ok = parse_config(&c, &fresh);
    free(text);
    if (!ok) {
        vek_chain_config_close(&fresh);
        return 0;
    }
    vek_chain_config_close(config);
    *config = fresh;
    return 1;
}

void vek_chain_config_close(vek_chain_config *config) {
    if (!config) return;
    for (size_t i = 0; i < config->count; i++) free(config->servers[i].host);
    free(config->servers);
    config->servers = nullptr;
    config->count = 0;
}
