/*
 * Checks how a profile name becomes a keychain service name, first through the mapping itself and
 * then through the property the running process carries on its application object.
 */
#include "core/storage/secure_key_value_store.h"

#include <QCoreApplication>
#include <QVariant>
#include <gtest/gtest.h>

TEST(SecureKeyValueStore, KeepsEachProfileUnderItsOwnServiceName)
{
    using core::SecureKeyValueStore;
    EXPECT_EQ(
        SecureKeyValueStore::serviceNameFor(QStringLiteral("default")), QStringLiteral("vesk"))
        << "the entries the default profile always had";
    EXPECT_EQ(SecureKeyValueStore::serviceNameFor(QString()), QStringLiteral("vesk"));
    EXPECT_EQ(
        SecureKeyValueStore::serviceNameFor(QStringLiteral("bob")), QStringLiteral("vesk-bob"));

    QCoreApplication::instance()->setProperty("profileName", QStringLiteral("bob"));
    EXPECT_EQ(SecureKeyValueStore::serviceNameOfThisProcess(), QStringLiteral("vesk-bob"));
    // An invalid QVariant removes the dynamic property, so this also restores the application
    // object for later tests.
    QCoreApplication::instance()->setProperty("profileName", QVariant());
    EXPECT_EQ(SecureKeyValueStore::serviceNameOfThisProcess(), QStringLiteral("vesk"));
}
