/*
 * Checks that a failed printer query is told apart from an empty list, and that the shared print
 * system can be swapped for a fake.
 */
#include "PrintSystem.h"

#include <gtest/gtest.h>

#include "TempRoot.h"

TEST(PrintSystemTest, UnreachableCupsIsAFailureNotAnEmptyList)
{
    TempRoot root;
    root.setEnv("CUPS_SERVER", root.socketPath(QStringLiteral("no-cups.sock")));
    CupsPrintSystem cups;
    // Seeded with one entry, so the empty list below shows that the failing call cleared it.
    QList<PrinterInfo> printers { PrinterInfo {} };
    EXPECT_FALSE(cups.printers(&printers));
    EXPECT_TRUE(printers.isEmpty());
}

TEST(PrintSystemTest, SharedPrintSystemCanBeReplaced)
{
    FakePrintSystem fake;
    fake.setPrinters({ { QStringLiteral("Q"), QStringLiteral("usb://A/B?serial=1"), PrinterInfo::Stopped, true } });
    PrintSystem::setShared(&fake);
    QList<PrinterInfo> printers;
    EXPECT_TRUE(PrintSystem::shared().printers(&printers));
    // Reset before the ASSERT, which returns early on failure and would leave the shared pointer
    // on a dead local.
    PrintSystem::setShared(nullptr);
    ASSERT_EQ(printers.size(), 1);
    EXPECT_EQ(printers[0].deviceURI, QStringLiteral("usb://A/B?serial=1"));
    EXPECT_NE(&PrintSystem::shared(), &fake);
}
