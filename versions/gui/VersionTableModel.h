#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <QVariantMap>

// The version table's data: one row per version of the history dictionary, columns NAME, SIZE,
// TYPE and DATE (their identifiers under Qt::UserRole of the header).
class VersionTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static const QStringList& identifiers();

    explicit VersionTableModel(QObject* parent = nullptr);

    void setHistory(const QVariantMap& history);
    const QVariantMap& history() const { return m_history; }
    QVariantList versions() const;
    // Replaces the version list (after a sort), rows kept.
    void setVersions(const QVariantList& versions);
    QVariantMap versionAt(int row) const;
    bool isFolder() const;
    // The stored copy of the version at row ("" when there is none).
    QString sourceAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

private:
    QVariantMap m_history;
    QStringList m_titles;
    // Name, icon and kind of the item do not change between rows: worked out once.
    QString m_kind;
    QVariant m_icon;
};
