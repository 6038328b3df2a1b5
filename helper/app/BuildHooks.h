// The points where the test build changes what the program does: crash and
// failure triggers, user names, shorter command bounds. The product links
// the plain versions (app/BuildHooks.cpp); the test build links
// tests/helper/hooks/TestHooks.cpp in their place. None of them raises in the
// product.
#pragma once

#include <string>

#include "app/GatherDriver.h"

namespace pelmo {

// The collectors this build runs.
GatherSteps StepsOfThisBuild();
// Called first on the worker thread.
void AtWorkerStart();
// Called when the button is pressed, before anything else is decided.
void AtButtonClick();
// True when this build refuses to start the worker thread (its last error set).
bool WorkerStartRefused();
// The user names the save flow compares, as this build sees them.
void UserNamesOfThisBuild(std::wstring& loggedOnUser, std::wstring& processUser);

}  // namespace pelmo
