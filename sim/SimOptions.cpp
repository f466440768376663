/*
 * Turns the simulator's command line into SimOptions. ParseCommandLine binds many options straight
 * to fields of the caller's object and the rest to local strings and numbers, which it checks and
 * converts once parsing has succeeded. Message triggers go through ParseTrigger, and waypoint
 * texts and refused labels through ReceiverText, which yields ISO-8859-1 bytes. The helpers report
 * bad input by throwing; one handler at the end prints the message and returns Refused, by which
 * time the options may be partly filled in.
 */
#include "SimOptions.h"

#include <errno.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <boost/program_options.hpp>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace po = boost::program_options;

namespace sim {
namespace {

unsigned long ParseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is octal 8. errno is
    // cleared beforehand because strtoul sets it on overflow but does not reset it on success.
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // An empty text needs its own test: strtoul stops at its terminator, so *end alone would let
    // it pass as 0. Trailing characters, as in "12x", leave *end nonzero.
    if (text.empty() || *end != '\0' || errno != 0)
        throw std::invalid_argument(std::string("The value \"") + text + "\" is not a number for " + what + ".");
    return value;
}

// "ID" or "ID:N", the id in hex (0xB014) or decimal.
Trigger ParseTrigger(const std::string& text, const char* what) {
    Trigger trigger;
    std::string::size_type colon = text.find(':');
    // Without a colon, npos as the length takes the whole text. "0xB014:3" gives id 0xB014 and
    // occurrence 3, while "0xB014:" fails in ParseNumber on the empty rest.
    unsigned long id = ParseNumber(text.substr(0, colon), what);
    if (id == 0 || id > 0xFFFF) throw std::invalid_argument(std::string("The message id for ") + what + " is out of range.");
    trigger.messageId = static_cast<uint16_t>(id);
    if (colon != std::string::npos)
        trigger.occurrence = static_cast<unsigned>(ParseNumber(text.substr(colon + 1), what));
    if (trigger.occurrence == 0) throw std::invalid_argument(std::string("The occurrence for ") + what + " must be at least 1.");
    return trigger;
}

// Lets unique_ptr close the converter on every way out of Latin1WithQuestionMarks, the throws
// included.
struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// False for bytes that are not well-formed UTF-8: u_strFromUTF8 refuses them where fromUTF8 would
// substitute U+FFFD, and only the refusal tells such text apart from UTF-8.
bool DecodeStrictUtf8(const std::string& bytes, icu::UnicodeString& text) {
    text.remove();
    // Decided here because the sizing call below signals overflow only when there is something to
    // write; an empty text would look malformed.
    if (bytes.empty()) return true;
    const int32_t size = static_cast<int32_t>(bytes.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // A sizing call: with no buffer, well-formed text ends in the overflow error and sets units to
    // the UTF-16 length, so "é" (C3 A9) gives 1. Another status means the bytes were refused.
    u_strFromUTF8(nullptr, 0, &units, bytes.data(), size, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) return false;
    // ICU calls return at once when handed a failure status, so the expected overflow has to be
    // cleared before the second call.
    status = U_ZERO_ERROR;
    UChar* buffer = text.getBuffer(units);
    if (!buffer) return false;
    u_strFromUTF8(buffer, units, &units, bytes.data(), size, &status);
    // getBuffer leaves the string locked until releaseBuffer, so this runs on failure too, then
    // with length 0.
    text.releaseBuffer(U_SUCCESS(status) ? units : 0);
    return U_SUCCESS(status);
}

// ICU's ISO-8859-1 converter, with '?' in place of its default substitution byte (0x1A).
std::string Latin1WithQuestionMarks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open("iso-8859-1", &status));
    if (U_SUCCESS(status)) ucnv_setSubstChars(converter.get(), "?", 1, &status);
    if (U_FAILURE(status)) throw std::runtime_error("The ISO-8859-1 converter could not be opened.");
    // Sizing call again: overflow is the normal result for non-empty text, and an empty text gives
    // 0 bytes without an error.
    const int32_t bytes = text.extract(nullptr, 0, converter.get(), status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw std::runtime_error("The text could not be converted to ISO-8859-1.");
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    // The buffer holds exactly the converted bytes. ICU then only warns that there was no room for
    // a terminator, and U_FAILURE does not count warnings.
    if (bytes > 0) text.extract(&out[0], bytes, converter.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("The text could not be converted to ISO-8859-1.");
    return out;
}

// The receiver stores ISO-8859-1, command lines and terminals speak UTF-8. Text that is not
// UTF-8 is taken to be in code page 1252, as a Windows command line mostly is: its ISO-8859-1
// part is the same bytes, and what it adds there ("€" at 0x80) is beyond ISO-8859-1. A
// character beyond ISO-8859-1 becomes '?', as the receiver's own substitution would.
std::string ReceiverText(const std::string& typed) {
    icu::UnicodeString text;
    // "Caf" followed by the byte E9 is refused as UTF-8, read as code page 1252 and comes out with
    // the same E9. The bytes C3 A9 are valid UTF-8, so they count as one "é" and come out as E9.
    if (!DecodeStrictUtf8(typed, text)) {
        text = icu::UnicodeString(typed.data(), static_cast<int32_t>(typed.size()), "windows-1252");
        if (text.isBogus()) throw std::runtime_error("The code page 1252 converter could not be opened.");
    }
    return Latin1WithQuestionMarks(text);
}

// "LABEL;LATITUDE;LONGITUDE[;COMMENT]" with the position in degrees.
StoredWaypoint ParseWaypoint(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // At most three separators are honoured, so a comment keeps its own semicolons: "A;1;2;x;y"
    // gives A, 1, 2 and "x;y". With "A;1;2" the third round finds no separator and leaves three
    // parts; "A;1" leaves two and is refused.
    for (int i = 0; i < 3; ++i) {
        std::string::size_type semi = text.find(';', start);
        parts.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
        if (i == 2) parts.push_back(text.substr(start));
    }
    if (parts.size() < 3)
        throw std::invalid_argument("A waypoint must be given as LABEL;LATITUDE;LONGITUDE[;COMMENT].");
    StoredWaypoint w;
    w.label = ReceiverText(parts[0]);
    // stod throws when the text does not start with a number or the number is out of range;
    // ParseCommandLine's handler catches that like the other errors.
    w.latitude = StoredWaypoint::FromDegrees(std::stod(parts[1]));
    w.longitude = StoredWaypoint::FromDegrees(std::stod(parts[2]));
    if (parts.size() > 3) w.comment = ReceiverText(parts[3]);
    // Counted from 1900, so 2024. The other parts of the time keep what StoredWaypoint starts
    // with.
    w.time.yearSince1900 = 124;
    return w;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv, SimOptions& options, std::ostream& out,
                             std::ostream& err) {
    // These references point into the caller's object. For options such as --model and --capacity,
    // the value found there on entry is the default.
    sim::Config& config = options.config;
    sim::Faults& faults = config.faults;
    std::string& bus = options.bus;
    std::string& name = options.name;
    std::string& product = options.product;
    std::string corrupt;
    std::string stallAfter;
    std::string unplugAfter;
    std::string marker;
    std::vector<std::string> refused;
    std::vector<std::string> waypoints;
    unsigned navigationMs = 1000;
    unsigned resendMs = 1000;
    unsigned errorCode = 0;
    unsigned deafMs = 0;
    unsigned heldVerdictMs = 0;
    bool refuseBuffers = false;
    // getenv returns null for an unset variable, which must not reach a std::string; the default
    // for --bus below turns it into an empty text.
    const char* busVariable = std::getenv("QX_VIRTUAL_BUS");

    po::options_description described("Options");
    described.add_options()
        ("help,h", "show this help and exit")
        ("bus", po::value(&bus)->default_value(busVariable ? busVariable : ""),
         "virtual bus directory (default: $QX_VIRTUAL_BUS)")
        ("name", po::value(&name)->default_value("sim-1"), "receiver name: socket <bus>/<name>.qxr")
        ("manufacturer", po::value(&config.identity.manufacturer)->default_value(config.identity.manufacturer),
         "manufacturer in Output Version and the HID strings")
        ("model", po::value(&config.identity.modelName)->default_value(config.identity.modelName),
         "model name in Output Version")
        ("firmware", po::value(&config.identity.firmwareVersion)->default_value(config.identity.firmwareVersion),
         "firmware version text, major.minor.build")
        ("fourth", po::value(&config.identity.fourth)->default_value(config.identity.fourth),
         "fourth identification string")
        ("serial", po::value(&config.identity.serial)->default_value(config.identity.serial), "serial number")
        ("product", po::value(&product), "HID product string (default: the model name)")
        ("input-length", po::value(&config.inputReportLength)->default_value(config.inputReportLength),
         "input report length in bytes, report id included")
        ("output-length", po::value(&config.outputReportLength)->default_value(config.outputReportLength),
         "output report length in bytes, report id included")
        ("capacity", po::value(&config.capacity)->default_value(config.capacity), "waypoints it can store")
        ("refuse-label", po::value(&refused)->composing(), "a waypoint label it refuses (repeatable)")
        ("waypoint", po::value(&waypoints)->composing(),
         "a stored waypoint LABEL;LAT;LON[;COMMENT] (degrees, repeatable)")
        ("marker", po::value(&marker)->default_value("0x00"), "packet marker of its reports: 0x00 or 0x20")
        ("navigation-ms", po::value(&navigationMs)->default_value(navigationMs),
         "interval of Navigation messages, 0 for none")
        ("resend-ms", po::value(&resendMs)->default_value(resendMs),
         "resend interval of unacknowledged download messages")
        ("refuse-buffers", po::bool_switch(&refuseBuffers), "refuse every input-buffer count")
        ("never-answer", po::bool_switch(&faults.neverAnswer), "fault: answer nothing (Navigation goes on)")
        ("drop-acks", po::bool_switch(&faults.dropAcks), "fault: send no Transfer Ack")
        ("acks-after-answers", po::bool_switch(&faults.acksAfterAnswers),
         "fault: send each Transfer Ack after the verdict or download it brings")
        ("drop-verdict", po::value(&faults.dropVerdict)->default_value(0),
         "fault: never send the N-th Transfer Complete or Transfer Error (counted from 1)")
        ("corrupt-checksums", po::value(&corrupt),
         "fault: corrupt the payload checksum of the next N frames, or 'all'")
        ("send-unsupported", po::bool_switch(&faults.sendUnsupported),
         "fault: send an Output Track Point before every answer")
        ("transfer-error", po::value(&errorCode), "fault: answer every waypoint with Transfer Error CODE (1 to 255; the library knows 1 to 6)")
        ("transfer-error-text", po::value(&faults.transferErrorText)->default_value(faults.transferErrorText),
         "text of that Transfer Error")
        ("stall", po::bool_switch(&faults.stall), "fault: hang from the start, sending nothing")
        ("stall-after", po::value(&stallAfter), "fault: hang after receiving message ID[:N] (N-th time)")
        ("unplug-after", po::value(&unplugAfter), "fault: unplug itself after receiving message ID[:N]")
        ("max-frame-bytes", po::value(&faults.maxFrameBytesPerReport)->default_value(0),
         "fault: carry at most this many frame bytes per report")
        ("deaf-ms", po::value(&deafMs)->default_value(0),
         "fault: hear nothing for this long after plugging in (Navigation goes on)")
        ("hold-verdict", po::value(&faults.holdVerdict)->default_value(0),
         "fault: hold back the N-th Transfer Complete or Transfer Error (counted from 1)")
        ("hold-verdict-ms", po::value(&heldVerdictMs)->default_value(0),
         "how long that verdict is held; 0: until the next is due, which is held in its place")
        ("verdicts-overtake", po::bool_switch(&faults.verdictsOvertakeHeld),
         "let later verdicts go out before the held one (with 0 ms: the two swap places)");

    try {
        po::variables_map vm;
        // store only collects the parsed values; notify is what writes them to the bound
        // variables, so those must not be read before it.
        po::store(po::parse_command_line(argc, argv, described), vm);
        po::notify(vm);
        // Comes before the check for a bus, so --help works without one. An unknown option still
        // wins over it, since parsing throws first.
        if (vm.count("help")) {
            out << "Usage: qx-receiver-sim [options]\n"
                   "Plugs a simulated QX receiver into a virtual bus until interrupted.\n\n"
                << described << "\nMessage ids may be hex (0xB014) or decimal.\n";
            return CommandLine::Help;
        }
        if (bus.empty()) throw std::invalid_argument("No virtual bus was given: set QX_VIRTUAL_BUS or use --bus.");
        unsigned long markerValue = ParseNumber(marker, "--marker");
        if (markerValue != 0x00 && markerValue != 0x20)
            throw std::invalid_argument("The packet marker must be 0x00 or 0x20.");
        config.marker = static_cast<uint8_t>(markerValue);
        if (!corrupt.empty())
            faults.corruptChecksums = corrupt == "all" ? Faults::kAlways
                                                       : static_cast<unsigned>(ParseNumber(corrupt, "--corrupt-checksums"));
        // The option has no default, so count tells whether it was given: leaving it out changes
        // nothing here, while an explicit 0 is refused.
        if (vm.count("transfer-error")) {
            if (errorCode < 1 || errorCode > 255)
                throw std::invalid_argument("The Transfer Error code must be between 1 and 255.");
            faults.transferErrorCode = static_cast<uint8_t>(errorCode);
        }
        if (!stallAfter.empty()) faults.stallAfter = ParseTrigger(stallAfter, "--stall-after");
        if (!unplugAfter.empty()) faults.unplugAfter = ParseTrigger(unplugAfter, "--unplug-after");
        // Converted like the waypoint labels, so both are held as ISO-8859-1 bytes.
        for (const std::string& label : refused) config.refusedLabels.insert(ReceiverText(label));
        config.navigationInterval = boost::chrono::milliseconds(navigationMs);
        config.resendInterval = boost::chrono::milliseconds(resendMs);
        faults.deafFor = boost::chrono::milliseconds(deafMs);
        faults.heldVerdictDelay = boost::chrono::milliseconds(heldVerdictMs);
        options.acceptBuffers = !refuseBuffers;
        // Appended to the waypoints the options already hold, in command-line order; a bad one
        // throws after the earlier ones were added.
        for (const std::string& w : waypoints) options.waypoints.push_back(ParseWaypoint(w));
    } catch (const std::exception& e) {
        err << "qx-receiver-sim: " << e.what() << "\nTry qx-receiver-sim --help.\n";
        return CommandLine::Refused;
    }
    return CommandLine::Run;

}

}  // namespace sim
