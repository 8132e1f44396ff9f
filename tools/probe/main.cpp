// kp2-probe: finds the handle on this computer's serial ports (or on the
// port given), shows its texts and can save its memory to a file.
//
//   kp2-probe [--port PATH] [--read FILE]

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "device/commands.hpp"
#include "device/handle_link.hpp"
#include "device/transfer.hpp"

// Settles the port first, then sends every request over the one process-wide link: the two texts,
// and the memory only when a file was named. Exit status is 2 for bad arguments, 1 when no handle
// answers or the dump fails, otherwise 0.
int main(int argc, char** argv) {
    std::optional<std::string> port;
    std::optional<std::string> read_file;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails the bound and ends in the usage message:
        // with "--port" alone, i + 1 and argc are both 2.
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = argv[++i];
        } else if (!std::strcmp(argv[i], "--read") && i + 1 < argc) {
            read_file = argv[++i];
        } else {
            std::cerr << "usage: kp2-probe [--port PATH] [--read FILE]\n";
            return 2;
        }
    }

    kp2::HandleLink& link = kp2::HandleLink::process();
    // The search stores its result in port, so *port below holds a value on either path.
    bool found = port ? kp2::probe_port(link, *port) : (port = kp2::find_handle(link)).has_value();
    if (!found) {
        std::cout << "The handle does not answer.\n";
        return 1;
    }
    std::cout << "Handle on " << *port << "\n";
    // A text that cannot be fetched prints as empty and does not end the run.
    const std::string info = kp2::get_info_text(link).value_or("");
    const std::string text = kp2::get_text(link).value_or("");
    std::cout << "Information: " << info << "\nCustom text: " << text << "\n";

    if (read_file) {
        auto image = kp2::read_memory(link);
        if (!image) {
            std::cout << "Reading the memory failed: is the handle in programming mode?\n";
            return 1;
        }
        // Opening truncates the file, so it waits until the read has succeeded.
        std::ofstream out(*read_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
        // A failed open also leaves the stream in a failed state, so it is caught here.
        if (!out) {
            std::cout << "Could not write " << *read_file << "\n";
            return 1;
        }
        std::cout << image->size() << " bytes saved to " << *read_file << "\n";
    }
    return 0;
}
