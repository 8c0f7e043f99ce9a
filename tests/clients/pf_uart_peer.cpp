// pf_uart_peer: the host end of the guest's second serial port, which a UART
// MIDI card (snd-serial-u16550) sends on. It reads what the guest's UART
// transmits from the FIFO that qemu writes into, and stops and resumes
// reading on the word of a control file, so that a test can make the device
// stop taking bytes.
//
// Usage:
//   pf_uart_peer --fifo PATH --control FILE --log FILE
//
//   --fifo PATH     the FIFO qemu's pipe chardev writes the guest's
//                   transmitted bytes into (PATH.out of -chardev pipe); its
//                   buffer is cut to one page, so that a stop is felt by the
//                   UART after 4 KB rather than 64 KB
//   --control FILE  read every 5 ms; "stop" on its first line stops reading,
//                   anything else (or no file) reads. Each change of state is
//                   acknowledged in FILE.state: "stopped" or "reading"
//   --log FILE      one line per read: the host's wall-clock time in
//                   seconds and the bytes read, in hex
//
// The peer runs until it is killed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: pf_uart_peer --fifo PATH --control FILE --log FILE\n");
}

bool stop_asked(const std::string& control)
{
    std::FILE* f = std::fopen(control.c_str(), "r");
    if (!f)
        return false;
    char line[16] = {};
    const bool stop = std::fgets(line, sizeof line, f) && std::strncmp(line, "stop", 4) == 0;
    std::fclose(f);
    return stop;
}

void write_state(const std::string& control, const char* state)
{
    const std::string path = control + ".state";
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "%s\n", state);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string fifo, control, log;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 1;
        }
        if (a == "--fifo")
            fifo = argv[++i];
        else if (a == "--control")
            control = argv[++i];
        else if (a == "--log")
            log = argv[++i];
        else {
            usage();
            return 1;
        }
    }
    if (fifo.empty() || control.empty() || log.empty()) {
        usage();
        return 1;
    }
    // Opened for reading and writing, so that the open waits for no writer
    // and a read never sees the end of the file.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "pf_uart_peer: cannot open %s: %s\n", fifo.c_str(), std::strerror(errno));
        return 1;
    }
    if (fcntl(fd, F_SETPIPE_SZ, 4096) < 0) {
        std::fprintf(stderr, "pf_uart_peer: cannot shrink %s: %s\n", fifo.c_str(), std::strerror(errno));
        return 1;
    }
    std::FILE* out = std::fopen(log.c_str(), "a");
    if (!out) {
        std::fprintf(stderr, "pf_uart_peer: cannot write %s: %s\n", log.c_str(), std::strerror(errno));
        return 1;
    }
    bool stopped = false;
    write_state(control, "reading");
    for (;;) {
        const bool stop = stop_asked(control);
        if (stop != stopped) {
            stopped = stop;
            write_state(control, stopped ? "stopped" : "reading");
        }
        if (stopped) {
            usleep(5000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0)
            continue;
        unsigned char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        std::fprintf(out, "%lld.%06ld", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
        for (ssize_t i = 0; i < n; ++i)
            std::fprintf(out, " %02x", buf[i]);
        std::fputc('\n', out);
        std::fflush(out);
    }
}
