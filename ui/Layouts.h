#pragma once
// Small helpers the views build their layouts and texts with.

#include <QBoxLayout>
#include <QString>
#include <QWidget>
#include <string>

namespace kf::ui::Layouts {

inline QString q(const std::string& s) { return QString::fromStdString(s); }
inline QString esc(const std::string& s) { return q(s).toHtmlEscaped(); }

// A column laid out in `owner`, without margins.
inline QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* l = new QVBoxLayout(owner);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// A row without margins, for a layout to take in.
inline QHBoxLayout* row(int spacing) {
    auto* l = new QHBoxLayout;
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// A widget that holds `layout`.
inline QWidget* holding(QLayout* layout) {
    auto* w = new QWidget;
    w->setLayout(layout);
    return w;
}

}  // namespace kf::ui::Layouts
