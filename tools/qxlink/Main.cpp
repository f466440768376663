// qxlink: geocaches and waypoints between GPX files and QX receivers.
// Results go to standard output, messages to standard error; the exit status is 0 only when
// everything asked for was done.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CommandLine.h"
#include "ConsoleText.h"
#include "Commands.h"
#include "InterruptWatch.h"
#include "LibraryTraceFilter.h"
#include "OpenInBrowser.h"
#include "ProgressTerminal.h"
#include "ReceiverModels.h"
#include "SendCommand.h"
#ifdef QXLINK_SITES
#include "SitesCommand.h"
#endif

#ifndef QXLINK_VERSION
#define QXLINK_VERSION "unknown"
#endif

namespace {

// "list, send, receive, demo and sites", with `last` before the last name.
std::string CommandNames(const CLI::App& level, const char* last) {
    std::string names;
    std::vector<const CLI::App*> commands = level.get_subcommands([](const CLI::App*) { return true; });
    for (std::size_t k = 0; k < commands.size(); ++k)
        names += (k == 0 ? "" : k + 1 == commands.size() ? last : ", ") + commands[k]->get_name();
    return names;
}

// "qxlink sites": the words that lead to a command.
std::string CommandPath(const CLI::App& level) {
    std::string path = level.get_name();
    for (const CLI::App* parent = level.get_parent(); parent; parent = parent->get_parent())
        path = parent->get_name() + " " + path;
    return path;
}

// The first word that is not an option, at each level that has commands of its own, when it
// names none of them: CLI11 would only say that a subcommand was required.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv) {
    const CLI::App* level = &app;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        const CLI::App* command = nullptr;
        for (const CLI::App* c : level->get_subcommands([](const CLI::App*) { return true; }))
            if (c->get_name() == word) command = c;
        if (!command)
            return "qxlink: \"" + word + "\" is not a " + CommandPath(*level) + " command; the commands are " +
                   CommandNames(*level, " and ") + ".\nRun '" + CommandPath(*level) + " --help' for what each does.\n";
        if (command->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
        level = command;
    }
    return std::string();
}

// After a failed parse: the deepest command given, when it needed one of its own commands and
// none followed ("qxlink" or "qxlink sites" alone).
const CLI::App* LevelMissingCommand(const CLI::App& app) {
    const CLI::App* level = &app;
    while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
    return level->get_require_subcommand_min() > 0 ? level : nullptr;
}

}  // namespace

int main(int mainArgc, char** mainArgv) {
    // Before any thread starts, so that Ctrl-C reaches the watch instead of ending the process.
    qxlink::InterruptWatch interrupts;
    qxlink::Utf8Console console;
    qxlink::Utf8Arguments arguments(mainArgc, mainArgv);
    const int argc = arguments.Count();
    char** argv = arguments.Values();

    CLI::App app{"Send geocaches and waypoints from GPX files to a QX receiver and read its "
                 "waypoints back.\n"
                 "Receivers are found on USB and, when QX_VIRTUAL_BUS names a directory, on that "
                 "virtual bus."};
    app.name("qxlink");
    app.set_version_flag("--version", std::string("qxlink ") + QXLINK_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // global options may follow the command too
    bool trace = false;
    app.add_flag("--trace", trace,
                 "Show the device library's diagnostics (one line per protocol message) on standard error");

    CLI::App* list = app.add_subcommand("list", "List the receivers present, with their model and limits once identified.");

    qxlink::SendOptions send;
    std::string label = "code";
    CLI::App* sendCommand = app.add_subcommand(
        "send", "Send every waypoint of the GPX files to the attached receiver; geocaches become "
                "geocache waypoints with their description as comment.");
    sendCommand->add_option("FILE", send.files,
                            "GPX 1.0 or 1.1 files (Groundspeak pocket queries and others): .gpx, .gpx.gz, "
                            ".zip archives of GPX files, or - for standard input")
        ->required()
        ->type_name("FILE");
    sendCommand->add_option("--label", label, "Label geocaches by their GC code or by their name")
        ->check(CLI::IsMember({"code", "name"}))
        ->type_name("code|name")
        ->capture_default_str();
    CLI::Option* dryRun = sendCommand->add_flag("--dry-run", send.dryRun,
                                                "Read, clean and show what would be sent, without a receiver");
    const std::vector<int32_t> commentLimits = dmGantry::ReceiverCommentLimits();
    std::string commentLimitList;
    for (std::size_t i = 0; i < commentLimits.size(); ++i)
        commentLimitList += (i == 0 ? "" : i + 1 == commentLimits.size() ? " or " : ", ") +
                            std::to_string(commentLimits[i]);
    sendCommand->add_option("--comment-limit", send.commentLimit,
                            "With --dry-run: the receiver's comment limit (" + commentLimitList + ")")
        ->check(CLI::IsMember(commentLimits))
        ->capture_default_str()
        ->needs(dryRun);  // a real send uses the receiver's own limit: refused, not ignored

    std::string outputFile;
    CLI::App* receive = app.add_subcommand("receive", "Write all waypoints stored on the receiver as GPX 1.1.");
    receive->add_option("-o,--output", outputFile, "Write to FILE.gpx instead of standard output")
        ->type_name("FILE.gpx");

    CLI::App* demo = app.add_subcommand(
        "demo", "Plug a simulated receiver into a temporary virtual bus, send the bundled sample "
                "caches to it, show what it stored and unplug it. Needs no receiver.");
    CLI::App* appCommand = app.add_subcommand(
        "app", "Open the Vantrel GPS Link page in your web browser: open a pocket query, see it on a map, "
               "send it, see what the receiver holds, and choose the sites that may use it.");
#ifdef QXLINK_SITES
    qxlink::SitesCommand sites(app);
#endif

    app.footer(
        "Exit status: 0 when everything was done, 1 otherwise, 2 for a wrong command line, 130 after "
        "Ctrl-C.\n"
        "Run 'qxlink COMMAND --help' for a command's options.");

    // The library's texts are phrases; ours are sentences, with a pointer to the help.
    app.failure_message([](const CLI::App* top, const CLI::Error& e) {
        if (const CLI::App* level = LevelMissingCommand(*top)) {
            const std::string path = CommandPath(*level);
            return "qxlink: \"" + path + "\" needs a command: " + CommandNames(*level, " or ") + ".\nRun '" + path +
                   " --help' for what each does.\n";
        }
        std::string text = e.what();
        if (!text.empty() && text.back() != '.') text += '.';
        return "qxlink: " + text + "\nRun 'qxlink --help' for the commands.\n";
    });

    const std::string unknown = UnknownCommand(app, argc, argv);
    if (!unknown.empty()) {
        std::cerr << unknown;
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    // Asked before the filter: with it in place, standard error is its pipe.
    const bool outputIsTerminal = qxlink::CanRedrawProgressLine(1);
    const bool errorIsTerminal = qxlink::CanRedrawProgressLine(2);
    std::unique_ptr<qxlink::LibraryTraceFilter> quiet;
    if (!trace) quiet.reset(new qxlink::LibraryTraceFilter());
    try {
        if (*sendCommand) {
            send.label = label == "name" ? qxlink::LabelChoice::Name : qxlink::LabelChoice::Code;
            if (send.dryRun) return qxlink::RunDryRun(send, std::cout, std::cerr);
            send.progressBar = outputIsTerminal;
            return qxlink::RunSend(send, std::cout, std::cerr, qxlink::DispatchOwnerThreadMessages);
        }
        if (*list) return qxlink::RunList(std::cout, std::cerr);
        if (*receive) return qxlink::RunReceive(outputFile, std::cout, std::cerr, errorIsTerminal);
        if (*demo) return qxlink::RunDemo(std::cout, std::cerr, outputIsTerminal);
        if (*appCommand) {
            const std::string url = "http://127.0.0.1:" + std::to_string(QXLINKD_DEFAULT_PORT) + "/";
            std::string error;
            if (qxlink::OpenInBrowser(url, error)) {
                std::cout << "Opened " << url << " in your web browser.\n";
                return 0;
            }
            std::cerr << "qxlink: " << error << "; open " << url << " in your web browser yourself.\n";
            return 1;
        }
#ifdef QXLINK_SITES
        if (sites.Chosen()) return sites.Run(std::cout, std::cerr);
#endif
    } catch (const std::exception& e) {
        std::cerr << "qxlink: " << e.what() << "\n";
        return 1;
    }
    return 1;
}
