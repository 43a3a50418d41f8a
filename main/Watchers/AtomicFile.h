#pragma once
// Replacing a file as a whole: the data goes into a temporary file in the
// same folder, is flushed to disk and then takes the name, so a reader sees
// either the old content or the new, never a part.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace atomicfile {
// False when any step failed; the temporary file is then removed and, when
// error is given, the failed step's error number is left there.
bool write(const QString& path, const QByteArray& data, mode_t mode = 0644, int* error = nullptr);
} // namespace atomicfile
