/*
 * Caches the last computed view and signals only a real difference, so repeated inputs cause no
 * QML updates. RootHome is cast to Home by number, so both enums must keep the same order.
 */
#include "root_view_model.h"

namespace app {

RootViewModel::RootViewModel(QObject *parent)
    : QObject(parent)
    , m_view(chooseRootView({}))
{ }

void RootViewModel::setInputs(const RootInputs &inputs)
{
    const RootView view = chooseRootView(inputs);
    if (view == m_view)
        return;
    m_view = view;
    emit changed();
}

void RootViewModel::setAppearance(bool dark, double textScale)
{
    if (dark == m_dark && textScale == m_textScale)
        return;
    m_dark = dark;
    m_textScale = textScale;
    emit appearanceChanged();
}

void RootViewModel::retryLoad()
{
    emit retryRequested();
}

} // namespace app
