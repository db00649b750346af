#pragma once

#include <QByteArray>
#include <QList>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;

// The tunnel's records: a 4-byte big-endian length of the plaintext (1 to kMaxRecordBytes),
// then the plaintext sealed with ChaCha20-Poly1305 (OpenSSL) and its 16-byte tag; the length is
// authenticated with it. Each direction has its own key; the nonce is the record's number in
// that direction, so a record that is dropped, repeated, reordered or moved to the other
// direction fails to open. Where both ends agreed on it, a record with no plaintext says that
// the sender has sent everything: a stream that stops without one was cut short.
namespace SecureRecord {
inline constexpr qsizetype kHeaderBytes = 4;
inline constexpr qsizetype kTagBytes = 16;
inline constexpr qsizetype kMaxRecordBytes = 64 * 1024;

// The records it takes to carry `size` bytes.
constexpr qsizetype recordsFor(qsizetype size)
{
    return (size + kMaxRecordBytes - 1) / kMaxRecordBytes;
}

// What a record adds around its ciphertext, for sealing in place.
struct Frame
{
    char header[kHeaderBytes];
    char tag[kTagBytes];
};

// A record's plaintext, opened in place.
struct Piece
{
    char *data;
    qsizetype size;
};
} // namespace SecureRecord

class RecordSealer
{
public:
    explicit RecordSealer(const QByteArray &key); // 32 bytes
    ~RecordSealer();
    RecordSealer(const RecordSealer &) = delete;
    RecordSealer &operator=(const RecordSealer &) = delete;

    // The records that carry `plain`, cut at kMaxRecordBytes; nothing for an empty input.
    [[nodiscard]] QByteArray seal(const char *plain, qsizetype size);
    [[nodiscard]] QByteArray seal(const QByteArray &plain)
    {
        return seal(plain.constData(), plain.size());
    }
    // The same records without a copy: `data` becomes their ciphertext, cut at kMaxRecordBytes,
    // and frames[i] (recordsFor(size) of them) gets record i's header and tag.
    void sealInPlace(char *data, qsizetype size, SecureRecord::Frame *frames);
    // Its parts, for sealing the records of one read on other threads: the numbers of the next
    // `records` records, then each record (at most kMaxRecordBytes) in place on any thread.
    [[nodiscard]] quint64 takeNumbers(qsizetype records);
    [[nodiscard]] bool sealOne(
        quint64 number, char *data, qsizetype size, SecureRecord::Frame &frame) const;
    // The end record, sealed as the next record: the last this sealer makes.
    [[nodiscard]] QByteArray sealEnd();

private:
    struct State;
    std::unique_ptr<State> d;
};

class RecordOpener
{
public:
    explicit RecordOpener(const QByteArray &key); // 32 bytes
    ~RecordOpener();
    RecordOpener(const RecordOpener &) = delete;
    RecordOpener &operator=(const RecordOpener &) = delete;

    // Takes received bytes, cut anywhere, and appends the plaintext of every record they
    // complete to `out`; plaintext leaves only once its record's tag has checked. False when a
    // record fails to authenticate or announces a bad length: the stream is dead from then on.
    bool open(const QByteArray &received, QList<QByteArray> &out);
    // The same without a copy, for a reader that keeps what it has not used: opens every whole
    // record at the start of `data` in place and appends where its plaintext lies to `out`;
    // *used is the length of those records, the rest is a record still arriving. Must not be
    // mixed with open() within a record.
    bool openInPlace(
        char *data, qsizetype size, std::vector<SecureRecord::Piece> &out, qsizetype *used);
    // Its parts, for opening on other threads: the whole records at the start of `data` by their
    // headers, not yet opened (false on a bad length: the stream is dead), the numbers of the
    // next `records` records, and each record opened in place on any thread (its header lies
    // before the piece, its tag after). A record that fails to open must be reported with fail().
    bool findRecords(
        char *data, qsizetype size, std::vector<SecureRecord::Piece> &out, qsizetype *used);
    [[nodiscard]] quint64 takeNumbers(qsizetype records);
    [[nodiscard]] bool openOne(quint64 number, const SecureRecord::Piece &piece) const;
    void fail();
    // One whole record from the device, for the handshake's messages: nullopt while it has not
    // all arrived (nothing is consumed then), or with *failed set when it is bad or longer than
    // maxBytes.
    std::optional<QByteArray> takeRecord(QIODevice *device, qsizetype maxBytes, bool *failed);

    [[nodiscard]] bool failed() const;
    // Inside a record: a stream that ends here was cut short.
    [[nodiscard]] bool midRecord() const;

    // From now on an empty record is the end of the stream rather than a bad one; anything
    // after it fails. open() and openInPlace() hand nothing on for it but set ended();
    // findRecords() gives it as the last piece, of size 0, for the caller to open.
    void acceptEnd();
    [[nodiscard]] bool ended() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// Both directions of one end of a tunnel.
struct SecureChannel
{
    SecureChannel(const QByteArray &sendKey, const QByteArray &receiveKey)
        : sealer(sendKey)
        , opener(receiveKey)
    { }
    // Both ends said they know end records (inside the sealed part of the handshake, so that
    // nobody between them can take it back).
    void agreeOnEndRecords()
    {
        endRecords = true;
        opener.acceptEnd();
    }
    RecordSealer sealer;
    RecordOpener opener;
    bool endRecords = false;
};
