/*
 * Builds strings of random Latin letters.
 */
#include "qt/RandomString.h"

#include <QRandomGenerator>

namespace utils {

std::string randomLatinString(unsigned long count)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr quint32 letterCount = sizeof(letters) - 1;

    std::string result(count, '\0');
    for (char& letter : result) {
        // bounded(52) yields 0..51, so the string's trailing NUL at index 52 is never picked.
        letter = letters[QRandomGenerator::system()->bounded(letterCount)];
    }
    return result;
}

} // namespace utils
