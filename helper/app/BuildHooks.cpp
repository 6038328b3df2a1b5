/*
 * Plain product hooks: the real collectors, no-op callbacks, no refusal, and names left unchanged.
 */
#include "app/BuildHooks.h"

namespace pelmo {

GatherSteps StepsOfThisBuild() { return RealSteps(); }
void AtWorkerStart() {}
void AtButtonClick() {}
bool WorkerStartRefused() { return false; }
void UserNamesOfThisBuild(std::wstring&, std::wstring&) {}

}  // namespace pelmo
