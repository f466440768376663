// qxlink: geocaches and waypoints between GPX files and QX receivers.
// Results go to standard output, messages to standard error; the exit status is 0 only when
// everything asked for was done.
#include <unistd.h>

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "SendCommand.h"
#ifdef QXLINK_SITES
#include "SitesCommand.h"
#endif

#ifndef QXLINK_VERSION
#define QXLINK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    CLI::App app{"Send geocaches and waypoints from GPX files to a QX receiver and read its "
                 "waypoints back.\n"
                 "Receivers are found on USB and, when QX_VIRTUAL_BUS names a directory, on that "
                 "virtual bus."};
    app.name("qxlink");
    app.set_version_flag("--version", std::string("qxlink ") + QXLINK_VERSION);
    app.require_subcommand(1);

    CLI::App* list = app.add_subcommand("list", "List the receivers present, with their model and limits once identified.");

    qxlink::SendOptions send;
    std::string label = "code";
    CLI::App* sendCommand = app.add_subcommand(
        "send", "Send every waypoint of the GPX files to the attached receiver; geocaches become "
                "geocache waypoints with their description as comment.");
    sendCommand->add_option("FILE.gpx", send.files, "GPX 1.0 or 1.1 files (Groundspeak pocket queries and others)")
        ->required()
        ->type_name("FILE.gpx");
    sendCommand->add_option("--label", label, "Label geocaches by their GC code or by their name")
        ->check(CLI::IsMember({"code", "name"}))
        ->type_name("code|name")
        ->capture_default_str();
    sendCommand->add_flag("--dry-run", send.dryRun,
                          "Read, clean and show what would be sent, without a receiver");
    sendCommand->add_option("--comment-limit", send.commentLimit,
                            "With --dry-run: the receiver's comment limit (399, 799 or 14999)")
        ->check(CLI::IsMember({399, 799, 14999}))
        ->capture_default_str();

    std::string outputFile;
    CLI::App* receive = app.add_subcommand("receive", "Write all waypoints stored on the receiver as GPX 1.1.");
    receive->add_option("-o,--output", outputFile, "Write to FILE.gpx instead of standard output")
        ->type_name("FILE.gpx");

    CLI::App* demo = app.add_subcommand(
        "demo", "Plug a simulated receiver into a temporary virtual bus, send the bundled sample "
                "caches to it, show what it stored and unplug it. Needs no receiver.");
#ifdef QXLINK_SITES
    qxlink::SitesCommand sites(app);
#endif

    app.footer(
        "Exit status: 0 when everything was done, 1 otherwise, 2 for a wrong command line.\n"
        "Run 'qxlink COMMAND --help' for a command's options.");

    // The library's texts are phrases; ours are sentences, with a pointer to the help.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        std::string text = e.what();
        if (!text.empty() && text.back() != '.') text += '.';
        return "qxlink: " + text + "\nRun 'qxlink --help' for the commands.\n";
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    try {
        if (*sendCommand) {
            send.label = label == "name" ? qxlink::LabelChoice::Name : qxlink::LabelChoice::Code;
            if (send.dryRun) return qxlink::RunDryRun(send, std::cout, std::cerr);
            send.progressBar = ::isatty(STDOUT_FILENO) == 1;
            return qxlink::RunSend(send, std::cout, std::cerr, qxlink::DispatchOwnerThreadMessages);
        }
        if (*list) return qxlink::RunList(std::cout, std::cerr);
        if (*receive) return qxlink::RunReceive(outputFile, std::cout, std::cerr);
        if (*demo) return qxlink::RunDemo(std::cout, std::cerr);
#ifdef QXLINK_SITES
        if (sites.Chosen()) return sites.Run(std::cout, std::cerr);
#endif
    } catch (const std::exception& e) {
        std::cerr << "qxlink: " << e.what() << "\n";
        return 1;
    }
    return 1;
}
