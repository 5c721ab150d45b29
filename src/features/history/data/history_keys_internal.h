#pragma once

// Helpers shared by the two halves of the history key store (modes 1 to 3, mode 4).

#include "core/crypto/secret_bytes.h"
#include "features/history/domain/history_failure.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace history::keys_detail {

inline constexpr char kLocked[] = "Приложение заблокировано. Введите PIN.";
inline constexpr char kDeviceHalfLost[] = "Половина ключа истории на устройстве потеряна.";
inline constexpr char kServerDestroyed[] = "История уничтожена на сервере.";
inline constexpr char kKeyDamaged[] = "Ключ истории повреждён.";
inline constexpr char kStoreFailed[] = "Не удалось сохранить ключ истории.";
inline constexpr char kVerifyFailed[] = "Не удалось проверить ключ истории.";
inline constexpr char kDeleteFailed[] = "Не удалось удалить прежнюю обёртку ключа.";
inline constexpr char kNoReplace[] = "Нельзя заменить ключ истории устройства.";

// Present, exactly 32 bytes and not all zeros.
inline bool usable(const std::shared_ptr<const core::SecretBytes> &secret)
{
    return secret && secret->size() == 32
        && std::any_of(secret->view().begin(), secret->view().end(), [](auto b) { return b != 0; });
}

// The device half immediately followed by the share.
inline core::SecretBytes joined(const core::SecretBytes &a, const core::SecretBytes &b)
{
    core::SecretBytes out(a.size() + b.size());
    std::copy(a.view().begin(), a.view().end(), out.data());
    std::copy(b.view().begin(), b.view().end(), out.data() + a.size());
    return out;
}

// A device half as stored: canonical Base64 of exactly 32 bytes, else none.
std::optional<core::SecretBytes> deviceHalfOf(const std::optional<std::string> &text);

} // namespace history::keys_detail
