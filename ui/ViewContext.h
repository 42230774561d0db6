#pragma once
// What a view is handed: the model it draws, the actions it calls, the
// desktop operations of the platform and the shell around it.

#include <string>

#include "app/AppModel.h"
#include "app/Platform.h"
#include "ui/Actions.h"
#include "ui/Shell.h"

namespace kf::ui {

struct ViewContext {
    AppModel& model;
    Actions& actions;
    Platform& platform;
    Shell& shell;
    std::string home;   // shown as "~" in paths
};

}  // namespace kf::ui
