#pragma once
// Settings → Model: where the model runs (our own server, the system's
// Ollama service, a server named on the command line) and which model, with
// sizes and the one recommended for this computer's memory.

#include <string>

#include "app/ModelSelection.h"

class QMenu;

namespace kf::ui {

class Actions;

namespace ModelMenuView {

// Fills `menu` with `content` at once, replacing what it held.
void fill(QMenu* menu, const ModelMenu& content, Actions& actions);
// Asks for the content every time `menu` opens ("Looking for models…" meanwhile).
void attach(QMenu* menu, Actions& actions);
// "gemma3:1b · 815 MB · recommended", "gemma3:1b · recommended · to download";
// nothing about downloading when `installedKnown` is false.
std::string itemText(const ModelCatalog::Entry& entry, bool installedKnown = true);

}  // namespace ModelMenuView

}  // namespace kf::ui
