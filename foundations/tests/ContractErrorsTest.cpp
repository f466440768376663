/*
 * Checks that contract errors can be caught as std::logic_error with their text intact, and that
 * FormatText cuts long output.
 */
#include <gtest/gtest.h>

#include <string>

#include "FormattedMessage.h"
#include "dmGantry/ContractErrors.h"

TEST(ContractErrors, WhatIsTheMessageAndTheyAreLogicErrors) {
    try {
        throw dbc::invariant_error("The state forbids it.");
    } catch (const std::logic_error& error) {
        EXPECT_STREQ("The state forbids it.", error.what());
    }
    bool caughtAsLogic = false;
    try {
        // A runtime_error is no logic_error, so it passes the inner handler and the outer one
        // swallows it.
        try {
            throw std::runtime_error("bad bytes");
        } catch (const std::logic_error&) {
            caughtAsLogic = true;
        }
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(caughtAsLogic);
}

TEST(FormattedMessage, CutsAt511Characters) {
    std::string longText(2000, 'x');
    // Uncut this would be 2010 characters, 10 before the x's; the width of 4 counts the "0x", so
    // it pads nothing.
    std::string message = dmGantry::FormatText("id=%#04x %s", 0xB012, longText.c_str());
    EXPECT_EQ(511u, message.size());
    EXPECT_EQ("id=0xb012 x", message.substr(0, 11));
}
