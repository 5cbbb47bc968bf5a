/*
 * Turns an errno value into the C library's text in the local encoding.
 */
#include "platform/Errors.h"

#include <cstring>

QString SysErrorMessage(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}
