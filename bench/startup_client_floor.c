/* The floor of a command passed to a running daemon (bench/startup.sh): a C program that finds
 * the daemon and its credentials in the data folder as the command line does (the lock file
 * "daemon" and "config"), sends the same JSON-RPC request over the same kind of socket, reads
 * the whole answer and prints its body. No JSON parser: the files are read with plain string
 * searches, which is enough for the files the program writes.
 *
 * Usage: startup_client_floor DATA_FOLDER REQUEST_BODY */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Reads at most size - 1 bytes, so the text always has room for its terminating zero; a longer
   file is cut there. Returns 0 for a file that cannot be opened and for an empty one alike, and
   the caller treats both as missing. */
static size_t read_file(const char* dir, const char* name, char* out, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(out, 1, size - 1, f);
    fclose(f);
    out[n] = 0;
    return n;
}

/* The string value of "key": "value" in a flat JSON object. */
static int json_string_value(const char* text, const char* key, char* out, size_t size) {
    char quoted[128];
    snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* p = strstr(text, quoted);
    /* The first quote after the key's own closing quote opens the value. In "rpcuser": "bob" the
       search starts at the colon, stops at the quote before bob, and the next quote ends the
       value. */
    if (!p || !(p = strchr(p + strlen(quoted), '"')))
        return 0;
    const char* end = strchr(++p, '"');
    /* The value must leave one byte for the zero, so a 256-byte buffer takes up to 255 characters.
       A longer value is refused rather than cut. */
    if (!end || (size_t)(end - p) >= size)
        return 0;
    memcpy(out, p, (size_t)(end - p));
    out[end - p] = 0;
    return 1;
}

/* Writes four characters for each started group of three bytes and a final zero, so `out` needs
   room for that many plus one. */
static void base64(const unsigned char* in, size_t n, char* out) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        /* Three bytes form one 24-bit number that is read back as four 6-bit indexes: "Man" is
           0x4D616E, giving 19, 22, 5 and 46, or "TWFu". */
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        *out++ = abc[v >> 18], *out++ = abc[v >> 12 & 63], *out++ = abc[v >> 6 & 63];
        *out++ = abc[v & 63];
    }
    if (i < n) {
        /* One or two bytes are left. The missing ones count as zero bits and '=' fills the group:
           "M" becomes "TQ==" and "Ma" becomes "TWE=". */
        unsigned v = (unsigned)in[i] << 16 | (i + 1 < n ? (unsigned)in[i + 1] << 8 : 0);
        *out++ = abc[v >> 18], *out++ = abc[v >> 12 & 63];
        *out++ = i + 1 < n ? abc[v >> 6 & 63] : '=';
        *out++ = '=';
    }
    *out = 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DATA_FOLDER REQUEST_BODY\n", argv[0]);
        return 2;
    }
    char lock[512], config[8192], host[256], user[256], password[256];
    /* The lock file reads (('HOST', PORT), TIME). */
    if (!read_file(argv[1], "daemon", lock, sizeof lock) ||
        !read_file(argv[1], "config", config, sizeof config)) {
        fprintf(stderr, "no daemon lock file or configuration in %s\n", argv[1]);
        return 1;
    }
    /* The host is the text between the first two single quotes of the lock file. */
    const char* h = strchr(lock, '\'');
    const char* h_end = h ? strchr(h + 1, '\'') : NULL;
    if (!h_end || (size_t)(h_end - h - 1) >= sizeof host) {
        fprintf(stderr, "unreadable lock file\n");
        return 1;
    }
    memcpy(host, h + 1, (size_t)(h_end - h - 1));
    host[h_end - h - 1] = 0;
    const int port = atoi(strchr(h_end, ',') + 1);
    if (!json_string_value(config, "rpcuser", user, sizeof user) ||
        !json_string_value(config, "rpcpassword", password, sizeof password)) {
        fprintf(stderr, "no RPC credentials\n");
        return 1;
    }
    /* User and password have at most 255 characters each, so with the colon the pair takes at most
       511 and its base64 form 684, and both fit with their zeros. */
    char credentials[600], auth[820];
    const int clen = snprintf(credentials, sizeof credentials, "%s:%s", user, password);
    base64((const unsigned char*)credentials, (size_t)clen, auth);

    struct sockaddr_in6 a6 = {0};
    struct sockaddr_in a4 = {0};
    struct sockaddr* addr;
    socklen_t addr_len;
    int family;
    /* Only numeric addresses are accepted, IPv4 first and then IPv6. A name such as "localhost"
       matches neither and ends in the error below, as nothing is resolved here. */
    if (inet_pton(AF_INET, host, &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons((unsigned short)port);
        addr = (struct sockaddr*)&a4, addr_len = sizeof a4, family = AF_INET;
    } else if (inet_pton(AF_INET6, host, &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons((unsigned short)port);
        addr = (struct sockaddr*)&a6, addr_len = sizeof a6, family = AF_INET6;
    } else {
        fprintf(stderr, "not an address: %s\n", host);
        return 1;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || connect(fd, addr, addr_len) != 0) {
        perror("connect");
        return 1;
    }
    const char* body = argv[2];
    /* The extra 2048 bytes hold the header lines: a host of at most 255 characters, at most 684 of
       base64, the numbers and the fixed text. */
    char* request = malloc(strlen(body) + 2048);
    const int n = sprintf(request,
                          "POST / HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n"
                          "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: "
                          "%zu\r\n\r\n%s",
                          host, port, auth, strlen(body), body);
    /* send() may take only part of the request, so the loop goes on from the first unsent byte.
       MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
       that would end the program. */
    for (int sent = 0; sent < n;) {
        const ssize_t w = send(fd, request + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
            perror("send");
            return 1;
        }
        sent += (int)w;
    }
    /* The head, then Content-Length bytes of body. */
    static char reply[1 << 20];
    size_t got = 0;
    char* body_start = NULL;
    long length = -1;
    /* One byte stays free for the zero written after each read, which the string searches below
       depend on. */
    while (got < sizeof reply - 1) {
        const ssize_t r = recv(fd, reply + got, sizeof reply - 1 - got, 0);
        if (r <= 0)
            break;
        got += (size_t)r;
        reply[got] = 0;
        /* Searches from the start of the reply each time, since the blank line may be split
           between two reads. Once found, the head is not parsed again. */
        if (!body_start && (body_start = strstr(reply, "\r\n\r\n"))) {
            body_start += 4;
            /* The leading line break ties the match to the start of a header line, and 17 is the
               length of the searched text, so atol() starts right after the colon. A match beyond
               the head belongs to the body and is ignored. Without the header, length stays -1 and
               reading goes on until the server closes or the buffer is full. */
            const char* cl = strcasestr(reply, "\r\nContent-Length:");
            length = cl && cl < body_start ? atol(cl + 17) : -1;
        }
        if (body_start && length >= 0 && (long)(reply + got - body_start) >= length)
            break;
    }
    close(fd);
    /* The 12 characters compared cover the protocol version and the status code, so an answer with
       another status prints nothing to stdout and exits with 1. */
    if (!body_start || strncmp(reply, "HTTP/1.1 200", 12) != 0) {
        fprintf(stderr, "no answer\n");
        return 1;
    }
    fwrite(body_start, 1, (size_t)(reply + got - body_start), stdout);
    fputc('\n', stdout);
    free(request);
    return 0;
}
