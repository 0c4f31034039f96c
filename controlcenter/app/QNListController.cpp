/*
 * Gives tabs neutral defaults: reloading returns 0, releasing does nothing, and the closing
 * question gets no value, which differs from a refusal.
 */
#include "QNListController.h"

QNListController::QNListController(QObject* parent) : QObject(parent) {}

QNListController::~QNListController() = default;

int32_t QNListController::reloadDataList(bool flag)
{
    Q_UNUSED(flag);
    return 0;
}

void QNListController::releaseDataList() {}

std::optional<bool> QNListController::windowShouldClose(QWidget* window)
{
    Q_UNUSED(window);
    return std::nullopt;
}
