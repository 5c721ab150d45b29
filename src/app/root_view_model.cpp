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

void RootViewModel::retryLoad()
{
    emit retryRequested();
}

} // namespace app
