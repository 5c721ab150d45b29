import QtQuick
import QtQuick.Window
import App.Photos

// A person's circular avatar: the picture from the account's avatar cache when it is there,
// otherwise the initials on the user's gradient.
Item {
    id: root

    property string userId
    property string nickname
    property string displayName
    property string avatarId
    property real size: 40
    property AvatarImages images: null

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.ignored: true

    UserAvatarModel {
        id: avatar
        userId: root.userId
        nickname: root.nickname
        displayName: root.displayName
        avatarId: root.avatarId
        size: root.size
        // The screen's ratio: a window has no such property to bind to.
        pixelRatio: root.Screen.devicePixelRatio > 0 ? root.Screen.devicePixelRatio : 1
        images: root.images
    }

    Rectangle {
        objectName: "avatarPlaceholder"
        anchors.fill: parent
        radius: width / 2
        visible: !avatar.hasImage
        gradient: Gradient {
            GradientStop { position: 0.0; color: avatar.topColor }
            GradientStop { position: 1.0; color: avatar.bottomColor }
        }

        Text {
            objectName: "avatarInitials"
            anchors.centerIn: parent
            text: avatar.initials
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: Math.max(1, root.size * 0.38)
            font.weight: 600
            lineHeight: 1.0
            maximumLineCount: 1
        }
    }

    AvatarPicture {
        objectName: "avatarPicture"
        anchors.fill: parent
        model: avatar
        visible: avatar.hasImage
    }
}
