/*
 * Turns a queue's own thread check into a precondition for main-thread-only operations.
 */
#include "platform/dispatch/dispatch.h"

#include "platform/system/precondition.h"

namespace lodestar {

void dispatchAssertMainQueue(const MainQueue& queue) {
    precondition(queue.isCurrent(), "main-thread-only operation called off the main thread");
}

}  // namespace lodestar
