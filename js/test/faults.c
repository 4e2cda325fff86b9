/*
 * The native library's verdict on each stream file named: decoded by a
 * reader on one thread with the default block limit, as JSON, one object
 * a line, with every field of the fault it ends with (kind NONE for a
 * stream that decodes), its wording by quarvel_fault_describe, and the
 * bytes delivered before it. faults.test.mjs holds the JavaScript
 * decoders to these records, field for field.
 *
 *   faults FILE...
 *
 * Exit status 0 when every file was read, 1 otherwise.
 */
#include <quarvel.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* s as a JSON string (the library's wording is ASCII; quotes and
 * backslashes escaped, control bytes as \u00XX). */
static void json_string(const char *s) {
    putchar('"');
    for (; *s != '\0'; ++s) {
        const unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static int verdict(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "faults: cannot open %s\n", path);
        return 1;
    }
    quarvel_reader *r;
    if (quarvel_reader_create_file(&r, f, 1, 0) != QUARVEL_OK) {
        fprintf(stderr, "faults: cannot make a reader for %s\n", path);
        fclose(f);
        return 1;
    }
    uint64_t decoded = 0;
    for (;;) {
        const void *block;
        size_t size;
        if (quarvel_reader_next_block(r, &block, &size) != QUARVEL_OK || block == NULL) break;
        decoded += size;
    }
    quarvel_fault fault;
    const quarvel_status status = quarvel_reader_fault(r, &fault);
    quarvel_reader_free(r);
    fclose(f);

    char text[256];
    quarvel_fault_describe(&fault, text, sizeof text);
    const char *name = strrchr(path, '/');
    printf("{\"file\":");
    json_string(name ? name + 1 : path);
    printf(",\"statusName\":");
    json_string(quarvel_status_name(status));
    printf(",\"kindName\":");
    json_string(quarvel_fault_kind_name(fault.kind));
    printf(",\"status\":%d,\"kind\":%d,\"frame\":%llu,\"offset\":%llu,\"size\":%llu,\"expected\":%llu,"
           "\"order\":%d,\"decoded\":%llu,\"message\":",
           (int)status, (int)fault.kind, (unsigned long long)fault.frame, (unsigned long long)fault.offset,
           (unsigned long long)fault.size, (unsigned long long)fault.expected, fault.order,
           (unsigned long long)decoded);
    json_string(text);
    printf("}\n");
    return 0;
}

int main(int argc, char **argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) failed |= verdict(argv[i]);
    return failed;
}
