/*
 * Feeds hand-built VARIANTs and BSTRs to NumberOf and QXBHOMethods and checks the values, HRESULTs
 * and strings that come out. Most tests instantiate the method layer over RecordingFacade, call it
 * directly as C++, and then read the facade's recorded calls and message queue through
 * GetFacade(). One test puts qxplugin::DeviceInterface in that place to check the message texts
 * and their order. Methods objects are local to their tests, so no recorded call or queued message
 * carries over. The tests keep ownership of the strings they pass in and free those they get back
 * through out pointers.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceInterface.h"
#include "QXBHOMethods.h"

namespace {

// toUTF8String appends to the string it is given and returns a reference to it, so out must start
// empty; the return then copies it out.
std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// Records what the method layer hands the facade.
struct RecordingFacade {
    // The strings and the coordinates are kept in separate lists, each in argument order, so a
    // test can compare a whole list at once and notice two swapped arguments.
    struct Call {
        std::string name;
        std::vector<std::string> texts;
        std::vector<double> numbers;
        int found = 0;
    };
    // Serves the calls that take no arguments: texts and numbers stay empty and found stays 0.
    static Call Named(const char* name) {
        Call call;
        call.name = name;
        return call;
    }
    std::vector<Call> calls;
    // Stands for the facade's pending messages. Tests fill it directly, and the method layer can
    // add to it through QueueMessage.
    std::vector<icu::UnicodeString> queue;
    icu::UnicodeString model;

    int GetErrorCount() {
        calls.push_back(Named("GetErrorCount"));
        return static_cast<int>(queue.size());
    }
    // Removes the oldest message and returns it. An empty queue gives an empty string, so front()
    // is not reached without an element.
    icu::UnicodeString GetNextError() {
        calls.push_back(Named("GetNextError"));
        if (queue.empty()) return icu::UnicodeString();
        icu::UnicodeString first = queue.front();
        queue.erase(queue.begin());
        return first;
    }
    void AttachDevice() { calls.push_back(Named("AttachDevice")); }
    // Leaves no entry in calls, unlike the device methods, so a test can require that a message
    // was queued while calls stayed empty.
    void QueueMessage(const icu::UnicodeString& message) { queue.push_back(message); }
    void UnattachDevice() { calls.push_back(Named("UnattachDevice")); }
    icu::UnicodeString GetDeviceModel() {
        calls.push_back(Named("GetDeviceModel"));
        return model;
    }
    // Returns false where AddGeocache returns true. The tests expect S_OK from the method layer
    // for both, so the facade's result must not turn into a failure HRESULT.
    bool AddWaypoint(double lat, double lon, const icu::UnicodeString& label,
                     const icu::UnicodeString& cmt, int found) {
        calls.push_back({"AddWaypoint", {Utf8(label), Utf8(cmt)}, {lat, lon}, found});
        return false;
    }
    bool AddGeocache(const icu::UnicodeString& id, const icu::UnicodeString& label, double lat,
                     double lon, const icu::UnicodeString& type, const icu::UnicodeString& h,
                     const icu::UnicodeString& b, const icu::UnicodeString& f, int found) {
        calls.push_back({"AddGeocache",
                         {Utf8(id), Utf8(label), Utf8(type), Utf8(h), Utf8(b), Utf8(f)},
                         {lat, lon},
                         found});
        return true;
    }
};

// Sets only the type tag after initialising. The caller must then fill the union member that
// matches vt, except for VT_EMPTY and VT_NULL, which carry no value.
VARIANT Var(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT I4(LONG x) {
    VARIANT v = Var(VT_I4);
    v.lVal = x;
    return v;
}
VARIANT R8(double x) {
    VARIANT v = Var(VT_R8);
    v.dblVal = x;
    return v;
}

// A BSTR that frees itself.
struct Bstr {
    // Owns one BSTR for a test's scope, while VARIANTs and argument pointers only borrow b. Do not
    // copy an instance: both copies would free the same string. The form with a length keeps zero
    // units inside the text, which the other form would stop at.
    explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
    Bstr(const char16_t* text, UINT length) : b(SysAllocStringLen(text, length)) {}
    ~Bstr() { SysFreeString(b); }
    BSTR b;
};

// Runs one table of variants through NumberOf. Numeric types, numeric text and references to them
// must give the number; booleans, empty, null, objects, other text and null references must give
// NaN, so that a missing coordinate cannot pass for 0.
TEST(CoordinateConversionTest, NumbersPassAsDoublesAndEverythingElseBecomesNaN) {
    Bstr numeric(u"-70.5");
    Bstr word(u"north");
    VARIANT text = Var(VT_BSTR);
    text.bstrVal = numeric.b;
    VARIANT badText = Var(VT_BSTR);
    badText.bstrVal = word.b;
    VARIANT i2 = Var(VT_I2);
    i2.iVal = -12;
    VARIANT r4 = Var(VT_R4);
    r4.fltVal = 0.25f;
    VARIANT boolean = Var(VT_BOOL);
    boolean.boolVal = VARIANT_TRUE;
    VARIANT object = Var(VT_DISPATCH);
    object.pdispVal = nullptr;
    VARIANT inner = I4(45);
    VARIANT byref = Var(VT_BYREF | VT_VARIANT);
    byref.pvarVal = &inner;
    VARIANT i1 = Var(VT_I1);
    i1.cVal = -90;
    VARIANT ui1 = Var(VT_UI1);
    // The unsigned samples lie above the signed range of their width, so a read through the wrong
    // member shows: this byte would come out as -56, the 16-bit 65535 as -1 and the 32-bit
    // 4000000000 as -294967296.
    ui1.bVal = 200;
    VARIANT ui2 = Var(VT_UI2);
    ui2.uiVal = 65535;
    VARIANT ui4 = Var(VT_UI4);
    ui4.ulVal = 4000000000u;
    VARIANT integer = Var(VT_INT);
    integer.intVal = -45;
    VARIANT uinteger = Var(VT_UINT);
    uinteger.uintVal = 170;
    VARIANT i8 = Var(VT_I8);
    i8.llVal = -45;
    VARIANT ui8 = Var(VT_UI8);
    ui8.ullVal = 45;
    VARIANT currency = Var(VT_CY);
    // A currency value is an integer scaled by 10000, so -705000 / 10000 gives the expected
    // number.
    currency.cyVal.int64 = -705000;  // -70.5
    VARIANT decimal = Var(VT_DECIMAL);
    // A decimal is an unsigned magnitude with a separate sign and a power of ten: 70123456 / 10^6,
    // then negated. The fields are set one by one because on Windows decVal shares storage with
    // vt, and assigning a whole DECIMAL would overwrite the type.
    decimal.decVal.scale = 6;
    decimal.decVal.sign = DECIMAL_NEG;
    decimal.decVal.Lo64 = 70123456;  // -70.123456
    double fortyFive = 45.0;
    VARIANT byrefDouble = Var(VT_BYREF | VT_R8);
    byrefDouble.pdblVal = &fortyFive;
    LONG minusSeventy = -70;
    VARIANT byrefLong = Var(VT_BYREF | VT_I4);
    byrefLong.plVal = &minusSeventy;
    // By the same scale of 10000, 123456 reads as 12.3456.
    CY cy{123456};
    VARIANT byrefCurrency = Var(VT_BYREF | VT_CY);
    byrefCurrency.pcyVal = &cy;
    // Scale 1 and magnitude 455 give 45.5.
    DECIMAL dec{0, 1, 0, 0, 455};
    VARIANT byrefDecimal = Var(VT_BYREF | VT_DECIMAL);
    byrefDecimal.pdecVal = &dec;
    BSTR numericText = numeric.b;
    VARIANT byrefText = Var(VT_BYREF | VT_BSTR);
    byrefText.pbstrVal = &numericText;
    VARIANT byrefNull = Var(VT_BYREF | VT_R8);
    // The type promises a double but the address is null, so NumberOf has to test the pointer
    // before reading through it.
    byrefNull.pdblVal = nullptr;
    VARIANT_BOOL yes = VARIANT_TRUE;
    VARIANT byrefBool = Var(VT_BYREF | VT_BOOL);
    byrefBool.pboolVal = &yes;
    const struct {
        const char* what;
        VARIANT value;
        double expected;  // NaN: refused
    } cases[] = {
        {"whole number", I4(45), 45.0},
        {"negative whole number", I4(-70), -70.0},
        {"double unchanged", R8(47.123456789012), 47.123456789012},
        {"short", i2, -12.0},
        {"float", r4, 0.25},
        {"numeric text", text, -70.5},
        {"by reference", byref, 45.0},
        {"signed byte", i1, -90.0},
        {"unsigned byte", ui1, 200.0},
        {"unsigned short", ui2, 65535.0},
        {"unsigned long", ui4, 4000000000.0},
        {"int", integer, -45.0},
        {"unsigned int", uinteger, 170.0},
        {"64-bit", i8, -45.0},
        {"unsigned 64-bit", ui8, 45.0},
        {"currency", currency, -70.5},
        {"decimal", decimal, -70.123456},
        {"double by reference", byrefDouble, 45.0},
        {"long by reference", byrefLong, -70.0},
        {"currency by reference", byrefCurrency, 12.3456},
        {"decimal by reference", byrefDecimal, 45.5},
        {"numeric text by reference", byrefText, -70.5},
        {"null reference", byrefNull, NAN},
        {"boolean by reference", byrefBool, NAN},
        {"empty", Var(VT_EMPTY), NAN},
        {"null", Var(VT_NULL), NAN},
        {"boolean", boolean, NAN},
        {"object", object, NAN},
        {"other text", badText, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double got = qxie::NumberOf(c.value);
        // NaN compares unequal even to itself, so refused values need isnan instead of EXPECT_EQ.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            // The comparison is exact, without a tolerance: the decimal and currency conversions
            // must land on the very double that the literal in the table denotes.
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Mixes an integer latitude with a double longitude to show that each argument is converted on its
// own.
TEST(MethodLayerTest, AddWaypointConvertsArgumentsAndChecksTheLabelPointer) {
    qxie::QXBHOMethods<RecordingFacade> methods;
    RecordingFacade& facade = methods.GetFacade();
    Bstr label(u"Bridge");
    Bstr cmt(u"By the river");
    EXPECT_EQ(methods.AddWaypoint(I4(45), R8(-70.25), &label.b, &cmt.b, 7), S_OK);
    ASSERT_EQ(facade.calls.size(), 1u);
    EXPECT_EQ(facade.calls[0].numbers, (std::vector<double>{45.0, -70.25}));
    EXPECT_EQ(facade.calls[0].texts, (std::vector<std::string>{"Bridge", "By the river"}));
    EXPECT_EQ(facade.calls[0].found, 7);

    // A null label pointer is refused before the facade is reached, so the call count stays at 1.
    EXPECT_EQ(methods.AddWaypoint(I4(1), I4(2), nullptr, &cmt.b, 0), E_POINTER);
    EXPECT_EQ(facade.calls.size(), 1u);

    // A null comment pointer and a null label BSTR are empty texts; text ends at a zero unit.
    BSTR nullLabel = nullptr;
    EXPECT_EQ(methods.AddWaypoint(I4(1), I4(2), &nullLabel, nullptr, -1), S_OK);
    const char16_t cut[] = {u'A', u'B', 0, u'C'};
    // The BSTR is four units long, A, B, zero, C, yet both label and comment must arrive as "AB".
    Bstr withZero(cut, 4);
    EXPECT_EQ(methods.AddWaypoint(I4(1), I4(2), &withZero.b, &withZero.b, 0), S_OK);
    ASSERT_EQ(facade.calls.size(), 3u);
    EXPECT_EQ(facade.calls[1].texts, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(facade.calls[1].found, -1);
    EXPECT_EQ(facade.calls[2].texts, (std::vector<std::string>{"AB", "AB"}));
}

// All six texts differ, so any two passed in the wrong order make the list comparison fail.
TEST(MethodLayerTest, AddGeocachePassesNineArgumentsInOrder) {
    qxie::QXBHOMethods<RecordingFacade> methods;
    RecordingFacade& facade = methods.GetFacade();
    Bstr id(u"GC12345"), label(u"Old mill"), type(u"Traditional Cache"), header(u"H"), body(u"B"),
        footer(u"F");
    EXPECT_EQ(methods.AddGeocache(&id.b, &label.b, R8(47.5), I4(8), &type.b, &header.b, &body.b,
                                  &footer.b, 1),
              S_OK);
    ASSERT_EQ(facade.calls.size(), 1u);
    EXPECT_EQ(facade.calls[0].texts,
              (std::vector<std::string>{"GC12345", "Old mill", "Traditional Cache", "H", "B", "F"}));
    EXPECT_EQ(facade.calls[0].numbers, (std::vector<double>{47.5, 8.0}));
    EXPECT_EQ(facade.calls[0].found, 1);

    // Only the id and label pointers are required. Each is left out in turn and refused, and then
    // both are given with the other four null, which must arrive as empty texts.
    EXPECT_EQ(methods.AddGeocache(nullptr, &label.b, R8(0), R8(0), nullptr, nullptr, nullptr,
                                  nullptr, 0),
              E_POINTER);
    EXPECT_EQ(methods.AddGeocache(&id.b, nullptr, R8(0), R8(0), nullptr, nullptr, nullptr, nullptr,
                                  0),
              E_POINTER);
    EXPECT_EQ(facade.calls.size(), 1u);
    EXPECT_EQ(methods.AddGeocache(&id.b, &label.b, R8(0), R8(0), nullptr, nullptr, nullptr,
                                  nullptr, 0),
              S_OK);
    ASSERT_EQ(facade.calls.size(), 2u);
    EXPECT_EQ(facade.calls[1].texts,
              (std::vector<std::string>{"GC12345", "Old mill", "", "", "", ""}));
}

// The queued message proves that GetNextError checks its out pointer first: taking the message
// before refusing would lose it.
TEST(MethodLayerTest, NullOutPointersAreRefusedWithoutTouchingTheFacade) {
    qxie::QXBHOMethods<RecordingFacade> methods;
    RecordingFacade& facade = methods.GetFacade();
    facade.queue.push_back(icu::UnicodeString(u"kept"));
    EXPECT_EQ(methods.GetPluginVersion(nullptr), E_POINTER);
    EXPECT_EQ(methods.GetErrorCount(nullptr), E_POINTER);
    EXPECT_EQ(methods.GetNextError(nullptr), E_POINTER);
    EXPECT_EQ(methods.GetDeviceModel(nullptr), E_POINTER);
    EXPECT_TRUE(facade.calls.empty());
    EXPECT_EQ(facade.queue.size(), 1u);
}

TEST(MethodLayerTest, ResultsBecomeNewBstrsAndTheVersionIsFixed) {
    qxie::QXBHOMethods<RecordingFacade> methods;
    RecordingFacade& facade = methods.GetFacade();
    BSTR version = nullptr;
    ASSERT_EQ(methods.GetPluginVersion(&version), S_OK);
    EXPECT_EQ(BstrView(version), u"1.0, IE, Build 135821");
    SysFreeString(version);

    facade.model = icu::UnicodeString(u"QX 320\u00e9");
    // The model now holds a zero unit followed by "tail", which must not reach the caller.
    facade.model.append(static_cast<UChar>(0)).append(u"tail");
    BSTR model = nullptr;
    ASSERT_EQ(methods.GetDeviceModel(&model), S_OK);
    EXPECT_EQ(BstrView(model), u"QX 320\u00e9");  // up to the first zero unit
    SysFreeString(model);

    facade.queue = {icu::UnicodeString(u"first"), icu::UnicodeString(u"second")};
    LONG count = -1;
    ASSERT_EQ(methods.GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    BSTR error = nullptr;
    ASSERT_EQ(methods.GetNextError(&error), S_OK);
    EXPECT_EQ(BstrView(error), u"first");
    SysFreeString(error);
    EXPECT_EQ(methods.AttachDevice(), S_OK);
    EXPECT_EQ(methods.UnattachDevice(), S_OK);
    EXPECT_EQ(facade.calls.back().name, "UnattachDevice");
}

// The same layer over the real facade, without any receiver or device library.
TEST(MethodLayerOverDeviceInterfaceTest, MessagesQueueAndDrainOldestFirst) {
    // No device is ever attached here, so the outcomes depend only on the facade's own checks and
    // queue.
    qxie::QXBHOMethods<qxplugin::DeviceInterface> methods;
    BSTR error = nullptr;
    ASSERT_EQ(methods.GetNextError(&error), S_OK);
    // An empty queue must still yield an allocated BSTR. The length check alone would not show
    // this, since SysStringLen also returns 0 for a null BSTR.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(SysStringLen(error), 0u);
    SysFreeString(error);

    Bstr label(u"Bridge");
    BSTR nullLabel = nullptr;
    // Both calls return S_OK although neither waypoint is transferred: the page learns of the
    // failure from the queue, not from the HRESULT. The second call's null label is reported in
    // place of the missing connection, so the label is checked first.
    EXPECT_EQ(methods.AddWaypoint(I4(45), I4(-70), &label.b, nullptr, 0), S_OK);
    EXPECT_EQ(methods.AddWaypoint(I4(45), I4(-70), &nullLabel, nullptr, 0), S_OK);
    LONG count = 0;
    ASSERT_EQ(methods.GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    const char16_t* expected[] = {
        u"Transfer failed. Not connected to a device. Click the Help button to view "
        u"troubleshooting tips.",
        u"No label specified for waypoint."};
    for (const char16_t* text : expected) {
        ASSERT_EQ(methods.GetNextError(&error), S_OK);
        EXPECT_EQ(BstrView(error), text);
        SysFreeString(error);
    }
    ASSERT_EQ(methods.GetErrorCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    BSTR model = nullptr;
    ASSERT_EQ(methods.GetDeviceModel(&model), S_OK);
    EXPECT_EQ(SysStringLen(model), 0u);
    SysFreeString(model);
}

// Internet Explorer's Protected Mode runs Internet-zone tabs at low integrity, where no
// receiver can be opened for writing: the page hears why and what to do, and nothing is looked
// for; at medium integrity AttachDevice goes on as ever.
TEST(MethodLayerTest, AttachDeviceAtLowIntegritySaysWhatToDoInsteadOfLooking) {
    for (const bool low : {true, false}) {
        SCOPED_TRACE(low ? "low integrity" : "medium integrity");
        qxie::QXBHOMethods<RecordingFacade> methods;
        // The unary plus turns each lambda into a plain function pointer. Without it the two
        // branches would have different closure types and the conditional would not compile. The
        // probe is set before AttachDevice, whose path depends on its answer.
        methods.SetIntegrityProbe(low ? +[] { return true; } : +[] { return false; });
        RecordingFacade& facade = methods.GetFacade();
        EXPECT_EQ(methods.AttachDevice(), S_OK);
        if (low) {
            // AttachDevice returns S_OK in both cases, so the difference shows only here: low
            // integrity leaves one queued message and no facade call, and the other case leaves
            // the reverse.
            EXPECT_TRUE(facade.calls.empty());
            ASSERT_EQ(facade.queue.size(), 1u);
            EXPECT_EQ(Utf8(facade.queue[0]),
                      "Internet Explorer's Protected Mode keeps this page from reaching the "
                      "receiver. Add the site to your Trusted Sites, or open the page in a current "
                      "browser with the Vantrel GPS Link page library.");
        } else {
            ASSERT_EQ(facade.calls.size(), 1u);
            EXPECT_EQ(facade.calls[0].name, "AttachDevice");
            EXPECT_TRUE(facade.queue.empty());
        }
    }
}

}  // namespace
