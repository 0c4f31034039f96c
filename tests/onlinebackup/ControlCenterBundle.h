#pragma once

#include "Bundle.h"

#include <gtest/gtest.h>

// The control center's bundle, for its strings tables and images, for the whole test program.
class ControlCenterBundle : public ::testing::Environment
{
public:
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};
inline const auto* const g_controlCenterBundle = ::testing::AddGlobalTestEnvironment(new ControlCenterBundle);
