/* Chain server list: the one configuration file of the server.
 *
 * The file holds exactly one JSON object with the key "chain_servers", whose
 * value is a non-empty array of objects with exactly the keys "host" (a
 * non-empty string) and "port" (1 to 65535). Anything else refuses the whole
 * file. The reader is hand-written for this one shape; it logs nothing. */
#ifndef VEK_CHAIN_CONFIG_H
#define VEK_CHAIN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

/* Where the server reads its list; the configuration checker's default. */
#define VEK_CHAIN_CONFIG_PATH "/etc/vek-stratum/config.json"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_chain_server {
    char *host;    /* owned, zero-terminated, never empty; any byte but zero */
    uint16_t port; /* 1 to 65535 */
} vek_chain_server;

typedef struct vek_chain_config {
    vek_chain_server *servers; /* entries in file order; null when empty */
    size_t count;              /* entries in servers */
} vek_chain_config;

/* Reads and parses the file at path. Returns 1 and replaces the contents of
 * config (releasing the old list) on success; returns 0 and leaves config
 * exactly as it was on any failure, with nothing allocated. */
int vek_chain_config_load(vek_chain_config *config, const char *path);

/* Why a load was refused: one row per reason, its code and its text. The
 * texts name the rule that was broken, for people fixing the file. */
#define VEK_CHAIN_CONFIG_REASONS(X)                                                        \
    X(VEK_CHAIN_CONFIG_OK, "accepted")                                                     \
    X(VEK_CHAIN_CONFIG_NO_ARGUMENT, "no record or no path given")                          \
    X(VEK_CHAIN_CONFIG_OPEN_FAILED, "cannot open the file")                                \
    X(VEK_CHAIN_CONFIG_NOT_REGULAR, "not a regular file")                                  \
    X(VEK_CHAIN_CONFIG_READ_FAILED, "cannot read the whole file")                          \
    X(VEK_CHAIN_CONFIG_NO_MEMORY, "out of memory")                                         \
    X(VEK_CHAIN_CONFIG_EMPTY_TEXT, "the file is empty or holds only whitespace")           \
    X(VEK_CHAIN_CONFIG_ENDS_EARLY, "the text ends before the configuration is complete")   \
    X(VEK_CHAIN_CONFIG_EXPECT_TOP_OBJECT, "expected '{' opening the configuration object") \
    X(VEK_CHAIN_CONFIG_EMPTY_TOP_OBJECT,                                                   \
      "the configuration object is empty: it needs "                                       \
      "\"chain_servers\"")                                                                 \
    X(VEK_CHAIN_CONFIG_EXPECT_KEY, "expected a key in double quotes")                      \
    X(VEK_CHAIN_CONFIG_EXPECT_COLON, "expected ':' after the key")                         \
    X(VEK_CHAIN_CONFIG_UNKNOWN_TOP_KEY,                                                    \
      "unknown key: the only top-level key is \"chain_servers\"")                          \
    X(VEK_CHAIN_CONFIG_KEY_AFTER_LIST, "no key may follow the server list: only '}'")      \
    X(VEK_CHAIN_CONFIG_EXPECT_LIST, "expected '[' opening the server list")                \
    X(VEK_CHAIN_CONFIG_EMPTY_LIST, "empty server list: at least one server is needed")     \
    X(VEK_CHAIN_CONFIG_EXPECT_SERVER, "expected '{' opening a server entry")               \
    X(VEK_CHAIN_CONFIG_LIST_TRAILING_COMMA,                                                \
      "trailing comma in the server list: ',' directly "                                   \
      "before ']' is not allowed")                                                         \
    X(VEK_CHAIN_CONFIG_EXPECT_LIST_SEPARATOR, "expected ',' or ']' after a server entry")  \
    X(VEK_CHAIN_CONFIG_EXPECT_TOP_END, "expected ',' or '}' after the server list")        \
    X(VEK_CHAIN_CONFIG_UNKNOWN_SERVER_KEY,                                                 \
      "unknown key in a server entry: only \"host\" and "                                  \
      "\"port\" are allowed")                                                              \
    X(VEK_CHAIN_CONFIG_REPEATED_HOST, "\"host\" given twice in one server entry")          \
    X(VEK_CHAIN_CONFIG_REPEATED_PORT, "\"port\" given twice in one server entry")          \
    X(VEK_CHAIN_CONFIG_MISSING_HOST, "server entry without \"host\"")                      \
    X(VEK_CHAIN_CONFIG_MISSING_PORT, "server entry without \"port\"")                      \
    X(VEK_CHAIN_CONFIG_HOST_NOT_STRING, "\"host\" must be a string in double quotes")      \
    X(VEK_CHAIN_CONFIG_HOST_EMPTY, "\"host\" is empty")                                    \
    X(VEK_CHAIN_CONFIG_PORT_QUOTED, "\"port\" is a number and must not be in quotes")      \
    X(VEK_CHAIN_CONFIG_PORT_NOT_NUMBER,                                                    \
      "\"port\" must be plain decimal digits (no sign, "                                   \
      "fraction, exponent or null)")                                                       \
    X(VEK_CHAIN_CONFIG_PORT_OUT_OF_RANGE, "port out of range: it must be 1 to 65535")      \
    X(VEK_CHAIN_CONFIG_EXPECT_MEMBER_SEPARATOR, "expected ',' or '}' after a value")       \
    X(VEK_CHAIN_CONFIG_UNTERMINATED_STRING, "string without its closing double quote")     \
    X(VEK_CHAIN_CONFIG_BAD_ESCAPE,                                                         \
      "unsupported escape: only \\\" \\/ \\\\ \\b \\f \\n \\r \\t "                        \
      "(no \\u)")                                                                          \
    X(VEK_CHAIN_CONFIG_TRAILING_TEXT, "text after the closing '}'")

typedef enum vek_chain_config_reason {
#define VEK_CHAIN_CONFIG_ENUM(code, text) code,
    VEK_CHAIN_CONFIG_REASONS(VEK_CHAIN_CONFIG_ENUM)
#undef VEK_CHAIN_CONFIG_ENUM
        VEK_CHAIN_CONFIG_REASON_COUNT
} vek_chain_config_reason;

/* The first reason a load was refused and where. Positions count from 1 in
 * the file's text, columns in bytes; both are 0 when the refusal concerns
 * the file as a whole (opening, reading, memory). */
typedef struct vek_chain_config_error {
    vek_chain_config_reason reason; /* VEK_CHAIN_CONFIG_OK after a successful load */
    unsigned long line;             /* line of the offending byte, from 1 */
    unsigned long column;           /* byte in that line, from 1 */
    int os_error;                   /* errno for OPEN_FAILED and READ_FAILED, else 0 */
} vek_chain_config_error;

/* vek_chain_config_load, and when error is not null it also receives why the
 * file was refused (or VEK_CHAIN_CONFIG_OK). Accepts and refuses exactly the
 * same files as vek_chain_config_load. */
int vek_chain_config_load_explained(vek_chain_config *config, const char *path,
                                    vek_chain_config_error *error);

/* The text of a reason; "unknown reason" for a code outside the table. */
const char *vek_chain_config_reason_text(vek_chain_config_reason reason);

/* Releases every host text and the array; leaves config empty. Idempotent. */
void vek_chain_config_close(vek_chain_config *config);

#ifdef __cplusplus
}
#endif

#endif
