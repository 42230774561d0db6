#pragma once
// What a view is handed: the model it draws, the actions it calls, the
// desktop operations of the platform and the shell around it.

#include <string>

#include "app/AppModel.h"
#include "app/Platform.h"
#include "ui/Actions.h"
#include "ui/Shell.h"
#include "ui/Theme.h"

namespace kf::ui {

struct ViewContext {
    AppModel& model;
    Actions& actions;
    Platform& platform;
    Shell& shell;
    std::string home;   // shown as "~" in paths
    Theme::Variant theme = Theme::Variant::light;   // the desktop's, when the view is made
};

}  // namespace kf::ui
