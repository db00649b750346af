import QtQuick.Controls.Basic

// Stands in for the start-up page when the root is loaded in a test: a page with no background.
Page {
    objectName: "blankPage"
}
