/* The parser library's C boundary: SQL (or PromQL) text in, a MessagePack
 * document or an error message out, each in a buffer the library allocated
 * and the caller returns with quivel_free_buffer. Both the library and the
 * engine's bridge include this one header, so the record cannot drift. */
#ifndef QUIVEL_SQL_PARSER_H
#define QUIVEL_SQL_PARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QUIVEL_PARSER_NOEXCEPT noexcept
#else
#define QUIVEL_PARSER_NOEXCEPT
#endif

#define QUIVEL_PARSER_EXPORT __attribute__((visibility("default")))

enum { QUIVEL_PARSE_OK = 0, QUIVEL_PARSE_ERROR = 1 };

/* Returned by value; zeroed, then only the fields of the outcome are set. */
typedef struct ParseResult {
  uint32_t status;      /* QUIVEL_PARSE_OK or QUIVEL_PARSE_ERROR */
  uint32_t reserved0;
  uint8_t* payload;     /* the document on success, else null; not NUL-terminated */
  int32_t payload_len;
  uint32_t reserved1;
  char* message;        /* the error text, NUL-terminated, else null */
  int32_t message_len;  /* not counting the NUL */
  uint32_t reserved2;
} ParseResult;

QUIVEL_PARSER_EXPORT void quivel_parser_init(void) QUIVEL_PARSER_NOEXCEPT;
/* The contract version, "0.25.0"; static, never freed. */
QUIVEL_PARSER_EXPORT const char* quivel_parser_version(void) QUIVEL_PARSER_NOEXCEPT;
QUIVEL_PARSER_EXPORT ParseResult quivel_parse_sql(const char* text, int32_t length) QUIVEL_PARSER_NOEXCEPT;
QUIVEL_PARSER_EXPORT ParseResult quivel_parse_promql(const char* text, int32_t length) QUIVEL_PARSER_NOEXCEPT;
/* Accepts null; buffers from any thread. */
QUIVEL_PARSER_EXPORT void quivel_free_buffer(void* buffer) QUIVEL_PARSER_NOEXCEPT;

#ifdef __cplusplus
}
static_assert(sizeof(ParseResult) == 40);
static_assert(offsetof(ParseResult, status) == 0);
static_assert(offsetof(ParseResult, payload) == 8);
static_assert(offsetof(ParseResult, payload_len) == 16);
static_assert(offsetof(ParseResult, message) == 24);
static_assert(offsetof(ParseResult, message_len) == 32);
#endif

#endif
