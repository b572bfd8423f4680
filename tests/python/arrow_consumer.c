/* A small consumer of an Arrow C stream, as a program in C would take one:
 * it reads the schema, takes each array, writes every value as text and
 * releases all it took. The dbfio tests load it with ctypes and hand it the
 * stream of a Columns object.
 *
 * dbfio_arrow_dump writes a line "name:format" per column, then one line
 * per row, values separated by tabs: null, integers, doubles (%.17g),
 * decimals with their scale, dates as YYYY-MM-DD, timestamps in
 * milliseconds as YYYY-MM-DDTHH:MM:SS (.mmm when not a whole second),
 * true/false, text with tab, line feed, carriage return and backslash
 * escaped, and binary values in lowercase hexadecimal. Returns the bytes
 * written, or -1 when the stream fails, a format is not one it knows, or out
 * is too small. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

struct Out {
  char* at;
  long left;
  long written;
  int full;
};

static void put(struct Out* out, const char* bytes, long size) {
  if (size > out->left) {
    out->full = 1;
    return;
  }
  memcpy(out->at, bytes, (size_t)size);
  out->at += size;
  out->left -= size;
  out->written += size;
}

static void puts_(struct Out* out, const char* text) { put(out, text, (long)strlen(text)); }

static int bit(const void* bitmap, int64_t i) {
  return (((const uint8_t*)bitmap)[i >> 3] >> (i & 7)) & 1;
}

/* days since 1970-01-01 to a civil date (proleptic Gregorian). */
static void civil(int64_t days, char* text) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  snprintf(text, 16, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
}

static void decimal(const uint64_t* words, int scale, char* text) {
  unsigned __int128 value = ((unsigned __int128)words[1] << 64) | words[0];
  int negative = (int64_t)words[1] < 0;
  if (negative) value = ~value + 1;
  char digits[64];
  int n = 0;
  do {
    digits[n++] = (char)('0' + (int)(value % 10));
    value /= 10;
  } while (value != 0 || n <= scale);
  char* at = text;
  if (negative) *at++ = '-';
  for (int i = n - 1; i >= 0; --i) {
    *at++ = digits[i];
    if (i == scale && scale > 0) *at++ = '.';
  }
  *at = '\0';
}

static int value(struct Out* out, const char* format, const struct ArrowArray* array, int64_t i) {
  char text[128];
  if (array->buffers[0] != NULL && !bit(array->buffers[0], i + array->offset)) {
    puts_(out, "null");
    return 0;
  }
  i += array->offset;
  if (strcmp(format, "l") == 0) {
    snprintf(text, sizeof text, "%lld", (long long)((const int64_t*)array->buffers[1])[i]);
  } else if (strcmp(format, "i") == 0) {
    snprintf(text, sizeof text, "%d", (int)((const int32_t*)array->buffers[1])[i]);
  } else if (strcmp(format, "tsm:") == 0) {
    int64_t ms = ((const int64_t*)array->buffers[1])[i];
    int64_t day = (ms >= 0 ? ms : ms - 86399999) / 86400000;
    int64_t rest = ms - day * 86400000;
    civil(day, text);
    size_t n = strlen(text);
    n += (size_t)snprintf(text + n, sizeof text - n, "T%02lld:%02lld:%02lld",
                          (long long)(rest / 3600000), (long long)(rest / 60000 % 60),
                          (long long)(rest / 1000 % 60));
    if (rest % 1000 != 0) snprintf(text + n, sizeof text - n, ".%03lld", (long long)(rest % 1000));
  } else if (strcmp(format, "Z") == 0) {
    const int64_t* offsets = (const int64_t*)array->buffers[1];
    const uint8_t* bytes = (const uint8_t*)array->buffers[2];
    for (int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      char two[3];
      snprintf(two, sizeof two, "%02x", bytes[k]);
      put(out, two, 2);
    }
    return 0;
  } else if (strcmp(format, "g") == 0) {
    snprintf(text, sizeof text, "%.17g", ((const double*)array->buffers[1])[i]);
  } else if (strncmp(format, "d:", 2) == 0) {
    const char* comma = strchr(format, ',');
    if (comma == NULL) return -1;
    decimal((const uint64_t*)array->buffers[1] + 2 * i, atoi(comma + 1), text);
  } else if (strcmp(format, "tdD") == 0) {
    civil(((const int32_t*)array->buffers[1])[i], text);
  } else if (strcmp(format, "b") == 0) {
    strcpy(text, bit(array->buffers[1], i) ? "true" : "false");
  } else if (strcmp(format, "U") == 0) {
    const int64_t* offsets = (const int64_t*)array->buffers[1];
    const char* bytes = (const char*)array->buffers[2];
    for (int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      char c = bytes[k];
      const char* escaped = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                            : c == '\\' ? "\\\\" : NULL;
      if (escaped != NULL) {
        puts_(out, escaped);
      } else {
        put(out, &c, 1);
      }
    }
    return 0;
  } else {
    return -1;
  }
  puts_(out, text);
  return 0;
}

long dbfio_arrow_dump(struct ArrowArrayStream* stream, char* buffer, long size) {
  struct Out out = {buffer, size, 0, 0};
  struct ArrowSchema schema;
  int failed = 0;
  if (stream->get_schema(stream, &schema) != 0) {
    stream->release(stream);
    return -1;
  }
  if (strcmp(schema.format, "+s") != 0) failed = 1;
  for (int64_t c = 0; c < schema.n_children && !failed; ++c) {
    if (c > 0) puts_(&out, "\t");
    puts_(&out, schema.children[c]->name);
    puts_(&out, ":");
    puts_(&out, schema.children[c]->format);
  }
  puts_(&out, "\n");
  while (!failed) {
    struct ArrowArray array;
    if (stream->get_next(stream, &array) != 0) {
      failed = 1;
      break;
    }
    if (array.release == NULL) break; /* the end of the stream */
    if (array.n_children != schema.n_children) failed = 1;
    for (int64_t i = 0; i < array.length && !failed; ++i) {
      for (int64_t c = 0; c < array.n_children && !failed; ++c) {
        if (c > 0) puts_(&out, "\t");
        if (value(&out, schema.children[c]->format, array.children[c], i) != 0) failed = 1;
      }
      puts_(&out, "\n");
    }
    array.release(&array);
  }
  schema.release(&schema);
  stream->release(stream);
  return failed || out.full ? -1 : out.written;
}
