/* Chain server list reader.
 *
 * Not a JSON parser: a cursor walks the one accepted shape and refuses
 * everything else. The new list is built in a record of its own and only
 * moved into the caller's record once the whole text has been accepted, so a
 * refused file can never disturb the list the caller already holds. */
#include "vek_chain_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The file text is zero-terminated and ends at its first zero byte, so a zero
 * under the cursor is the end of the text. */
typedef struct cursor {
    const char *at;              /* next unread byte */
    const char *text;            /* first byte of the text, for positions */
    vek_chain_config_reason why; /* first refusal, VEK_CHAIN_CONFIG_OK until then */
    const char *where;           /* the byte that refusal points at */
} cursor;

/* Notes the first refusal only: every caller up the chain also fails, and
 * the innermost one knows best what was wrong. Returns 0 for the caller to
 * pass on. At the end of the text the reason becomes ENDS_EARLY, except for
 * the two reasons that are about the text as a whole. */
static int refuse(cursor *c, vek_chain_config_reason why, const char *where) {
    if (c->why == VEK_CHAIN_CONFIG_OK) {
        int early = *where == '\0' && why != VEK_CHAIN_CONFIG_EMPTY_TEXT &&
                    why != VEK_CHAIN_CONFIG_NO_MEMORY;
        c->why = early ? VEK_CHAIN_CONFIG_ENDS_EARLY : why;
        c->where = where;
    }
    return 0;
}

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
[[nodiscard]] static int parse_string(cursor *c, char **out, vek_chain_config_reason not_string) {
    if (peek(c) != '"') return refuse(c, not_string, c->at);
    const char *open = c->at + 1;
    const char *close = open;
    size_t length = 0;
    while (*close != '"') {
        if (*close == '\0') return refuse(c, VEK_CHAIN_CONFIG_UNTERMINATED_STRING, c->at);
        if (*close == '\\') {
            close++; /* the escaped byte counts together with its backslash */
            if (*close == '\0') return refuse(c, VEK_CHAIN_CONFIG_UNTERMINATED_STRING, c->at);
        }
        close++;
        length++;
    }
    char *text = static_cast<char *>(malloc(length + 1));
    if (!text) return refuse(c, VEK_CHAIN_CONFIG_NO_MEMORY, c->at);
    size_t n = 0;
    for (const char *p = open; p < close; p++) {
        if (*p != '\\') {
            text[n++] = *p;
            continue;
        }
        int decoded = escape_value(*++p);
        if (decoded < 0) {
            free(text);
            return refuse(c, VEK_CHAIN_CONFIG_BAD_ESCAPE, p - 1);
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
    const char *start = c->at;
    unsigned value = 0;
    int digits = 0;
    for (; *c->at >= '0' && *c->at <= '9'; c->at++, digits++) {
        unsigned digit = static_cast<unsigned>(*c->at - '0');
        if (value > 6553 || (value == 6553 && digit > 5)) {
            return refuse(c, VEK_CHAIN_CONFIG_PORT_OUT_OF_RANGE, start);
        }
        value = value * 10 + digit;
    }
    if (digits == 0) {
        return refuse(
            c, *start == '"' ? VEK_CHAIN_CONFIG_PORT_QUOTED : VEK_CHAIN_CONFIG_PORT_NOT_NUMBER,
            start);
    }
    /* A fraction, exponent or hex prefix would be refused by the caller,
     * which expects ',' or '}' next; named here, where the number is known. */
    char after = *c->at;
    if (after == '.' || (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z')) {
        return refuse(c, VEK_CHAIN_CONFIG_PORT_NOT_NUMBER, start);
    }
    if (value == 0) return refuse(c, VEK_CHAIN_CONFIG_PORT_OUT_OF_RANGE, start);
    *out = static_cast<uint16_t>(value);
    return 1;
}

/* Reads one member of a server object into *found, which keeps whatever it
 * was given even on failure, so the caller has one release path. A port of 0
 * means "not seen": a port that was read is never 0. */
[[nodiscard]] static int parse_member(cursor *c, vek_chain_server *found) {
    char *key = nullptr;
    skip_space(c);
    const char *key_at = c->at;
    if (!parse_string(c, &key, VEK_CHAIN_CONFIG_EXPECT_KEY)) return 0;
    int ok = peek(c) == ':';
    if (!ok) refuse(c, VEK_CHAIN_CONFIG_EXPECT_COLON, c->at);
    if (ok) c->at++;
    if (ok && strcmp(key, "host") == 0) {
        if (found->host) {
            ok = refuse(c, VEK_CHAIN_CONFIG_REPEATED_HOST, key_at);
        } else {
            ok = parse_string(c, &found->host, VEK_CHAIN_CONFIG_HOST_NOT_STRING);
            if (ok && found->host[0] == '\0')
                ok = refuse(c, VEK_CHAIN_CONFIG_HOST_EMPTY, c->at - 2);
        }
    } else if (ok && strcmp(key, "port") == 0) {
        if (found->port != 0) {
            ok = refuse(c, VEK_CHAIN_CONFIG_REPEATED_PORT, key_at);
        } else {
            ok = parse_port(c, &found->port);
        }
    } else if (ok) {
        ok = refuse(c, VEK_CHAIN_CONFIG_UNKNOWN_SERVER_KEY, key_at);
    }
    free(key);
    return ok;
}

/* Reads one server object, "," before its "}" allowed. On success *entry owns
 * a new host text; on failure nothing is allocated. */
[[nodiscard]] static int parse_server(cursor *c, vek_chain_server *entry) {
    if (peek(c) != '{') return refuse(c, VEK_CHAIN_CONFIG_EXPECT_SERVER, c->at);
    const char *open = c->at;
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
            ok = refuse(c, VEK_CHAIN_CONFIG_EXPECT_MEMBER_SEPARATOR, c->at);
        }
    }
    if (ok && !found.host) ok = refuse(c, VEK_CHAIN_CONFIG_MISSING_HOST, open);
    if (ok && found.port == 0) ok = refuse(c, VEK_CHAIN_CONFIG_MISSING_PORT, open);
    if (!ok) {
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
    if (peek(c) != '[') return refuse(c, VEK_CHAIN_CONFIG_EXPECT_LIST, c->at);
    c->at++;
    if (peek(c) == ']') return refuse(c, VEK_CHAIN_CONFIG_EMPTY_LIST, c->at);
    const char *comma = nullptr; /* the last ',' read, where a trailing one is shown */
    for (;;) {
        if (comma && peek(c) == ']') return refuse(c, VEK_CHAIN_CONFIG_LIST_TRAILING_COMMA, comma);
        vek_chain_server entry;
        if (!parse_server(c, &entry)) return 0;
        if (!append_server(list, entry)) {
            free(entry.host);
            return refuse(c, VEK_CHAIN_CONFIG_NO_MEMORY, c->at);
        }
        char next = peek(c);
        if (next != ',' && next != ']') {
            return refuse(c, VEK_CHAIN_CONFIG_EXPECT_LIST_SEPARATOR, c->at);
        }
        comma = c->at;
        c->at++;
        if (next == ']') return 1;
    }
}

/* Reads the whole text: the one top-level object, "," after the array
 * allowed, then nothing but whitespace. Same ownership as parse_servers. */
[[nodiscard]] static int parse_config(cursor *c, vek_chain_config *list) {
    if (peek(c) == '\0') return refuse(c, VEK_CHAIN_CONFIG_EMPTY_TEXT, c->at);
    if (peek(c) != '{') return refuse(c, VEK_CHAIN_CONFIG_EXPECT_TOP_OBJECT, c->at);
    c->at++;
    int array_read = 0;
    while (peek(c) != '}') {
        char *key = nullptr;
        skip_space(c);
        const char *key_at = c->at;
        if (!parse_string(c, &key, VEK_CHAIN_CONFIG_EXPECT_KEY)) return 0;
        int is_servers = strcmp(key, "chain_servers") == 0;
        free(key);
        if (array_read) return refuse(c, VEK_CHAIN_CONFIG_KEY_AFTER_LIST, key_at);
        if (!is_servers) return refuse(c, VEK_CHAIN_CONFIG_UNKNOWN_TOP_KEY, key_at);
        if (peek(c) != ':') return refuse(c, VEK_CHAIN_CONFIG_EXPECT_COLON, c->at);
        c->at++;
        if (!parse_servers(c, list)) return 0;
        char next = peek(c);
        if (next == ',') {
            c->at++;
            array_read = 1;
        } else if (next != '}') {
            return refuse(c, VEK_CHAIN_CONFIG_EXPECT_TOP_END, c->at);
        }
    }
    /* An empty list here means "{}": the array itself cannot be empty. */
    if (list->count == 0) return refuse(c, VEK_CHAIN_CONFIG_EMPTY_TOP_OBJECT, c->at);
    c->at++;
    if (peek(c) != '\0') return refuse(c, VEK_CHAIN_CONFIG_TRAILING_TEXT, c->at);
    return 1;
}

static_assert(sizeof(long) <= sizeof(size_t), "a file size plus one must fit in size_t");

/* Reads the whole file into a new zero-terminated buffer, or returns null
 * with the reason in *why and errno in *os_error where one applies. Only a
 * regular file is read: the end position of anything else (a directory
 * reports 2^63 - 1 on ext4) is no size to allocate. The file is opened
 * without blocking, so a FIFO with no writer is refused at once instead of
 * holding the caller in open. */
static char *read_file(const char *path, vek_chain_config_reason *why, int *os_error) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        *why = VEK_CHAIN_CONFIG_OPEN_FAILED;
        *os_error = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        *why = VEK_CHAIN_CONFIG_NOT_REGULAR;
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        *why = VEK_CHAIN_CONFIG_NO_MEMORY;
        close(fd);
        return nullptr;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    char *text = nullptr;
    if (size >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        size_t length = static_cast<size_t>(size);
        text = static_cast<char *>(malloc(length + 1));
        if (!text) {
            *why = VEK_CHAIN_CONFIG_NO_MEMORY;
        } else if (fread(text, 1, length, file) != length) {
            *why = VEK_CHAIN_CONFIG_READ_FAILED;
            *os_error = ferror(file) ? errno : 0;
            free(text);
            text = nullptr;
        } else {
            text[length] = '\0';
        }
    } else {
        *why = VEK_CHAIN_CONFIG_READ_FAILED;
        *os_error = errno;
    }
    fclose(file);
    return text;
}

/* Line and column, from 1, of the byte at `at` in text. */
static void locate(const char *text, const char *at, vek_chain_config_error *error) {
    error->line = 1;
    error->column = 1;
    for (const char *p = text; p < at; p++) {
        if (*p == '\n') {
            error->line++;
            error->column = 1;
        } else {
            error->column++;
        }
    }
}

int vek_chain_config_load_explained(vek_chain_config *config, const char *path,
                                    vek_chain_config_error *error) {
    vek_chain_config_error ignored;
    if (!error) error = &ignored;
    *error = {VEK_CHAIN_CONFIG_OK, 0, 0, 0};
    if (!config || !path) {
        error->reason = VEK_CHAIN_CONFIG_NO_ARGUMENT;
        return 0;
    }
    char *text = read_file(path, &error->reason, &error->os_error);
    if (!text) return 0;
    cursor c = {text, text, VEK_CHAIN_CONFIG_OK, nullptr};
    vek_chain_config fresh = {nullptr, 0};
    int ok = parse_config(&c, &fresh);
    if (!ok) {
        /* Every refusal goes through refuse; the fallback keeps a forgotten
         * path from reporting success. */
        error->reason = c.why != VEK_CHAIN_CONFIG_OK ? c.why : VEK_CHAIN_CONFIG_ENDS_EARLY;
        locate(text, c.where ? c.where : c.at, error);
    }
    free(text);
    if (!ok) {
        vek_chain_config_close(&fresh);
        return 0;
    }
    vek_chain_config_close(config);
    *config = fresh;
    return 1;
}

int vek_chain_config_load(vek_chain_config *config, const char *path) {
    return vek_chain_config_load_explained(config, path, nullptr);
}

const char *vek_chain_config_reason_text(vek_chain_config_reason reason) {
    static const char *const texts[] = {
#define VEK_CHAIN_CONFIG_TEXT(code, text) text,
        VEK_CHAIN_CONFIG_REASONS(VEK_CHAIN_CONFIG_TEXT)
#undef VEK_CHAIN_CONFIG_TEXT
    };
    static_assert(sizeof(texts) / sizeof(texts[0]) == VEK_CHAIN_CONFIG_REASON_COUNT,
                  "one text per reason");
    unsigned index = static_cast<unsigned>(reason);
    return index < VEK_CHAIN_CONFIG_REASON_COUNT ? texts[index] : "unknown reason";
}

void vek_chain_config_close(vek_chain_config *config) {
    if (!config) return;
    for (size_t i = 0; i < config->count; i++) free(config->servers[i].host);
    free(config->servers);
    config->servers = nullptr;
    config->count = 0;
}
