import QtQuick
import QtQuick.Controls.Basic
import Vantorelle

// The dashboard page: it runs the view model's refresh for as long as it is on the stack.
Page {
    id: page
    objectName: "hostInfoPage"

    // Set while this page's refresh runs, so the hooks below stop only what this page started.
    property bool _refreshStarted: false

    function _startRefresh() {
        if (_refreshStarted)
            return
        _refreshStarted = true
        HostInfoViewModel.startRefresh()
    }

    function _stopRefresh() {
        if (!_refreshStarted)
            return
        _refreshStarted = false
        HostInfoViewModel.stopRefresh()
    }

    background: Rectangle { color: Theme.surface }

    // An initial item becomes active at once; a pushed or replacing one passes activating first.
    StackView.onActivating: _startRefresh()
    StackView.onActivated: _startRefresh()
    StackView.onRemoved: _stopRefresh()
    Component.onDestruction: _stopRefresh()

    HostInfoView {
        anchors.fill: parent
    }
}
