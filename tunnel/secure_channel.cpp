/*
 * Seals and opens a stream of ChaCha20-Poly1305 records, each a length header, ciphertext and a
 * tag. The record number is not sent: sealer and opener both count from 0 and use the count as the
 * nonce, so records must be opened in the order they were numbered, with none left out. Each class
 * has a serial path through CipherContext and an in-place path through crypt, which may run on
 * several threads. Both paths share one counter, from which takeNumbers reserves numbers for
 * crypt. Once an opener's failed flag is set, nothing clears it.
 */
#include "secure_channel.h"

#include "parallel_work.h"

#include <QIODevice>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

using namespace SecureRecord;

namespace {
constexpr int kNonceBytes = 12;

// Holds one context, keyed once, for the serial path; begin then changes only the nonce.
struct CipherContext
{
    CipherContext(const QByteArray &key, bool encrypt)
        : ctx(EVP_CIPHER_CTX_new())
    {
        // The size is checked first because EVP reads 32 key bytes from the pointer, however long
        // the array is.
        if (key.size() != 32 || !ctx
            || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr,
                   reinterpret_cast<const unsigned char *>(key.constData()), nullptr,
                   encrypt ? 1 : 0)
                != 1)
            throw std::runtime_error("cannot set up ChaCha20-Poly1305");
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    // A copy would free the same context twice.
    CipherContext(const CipherContext &) = delete;
    CipherContext &operator=(const CipherContext &) = delete;

    // Starts the next record: its nonce is its number, and its header is authenticated.
    bool begin(const unsigned char *header)
    {
        // Must give the same layout as putNonce, since a record sealed on one path may be opened
        // on the other.
        unsigned char nonce[kNonceBytes] = {};
        for (int i = 0; i < 8; ++i)
            nonce[kNonceBytes - 1 - i] = uchar(counter >> (8 * i));
        // Advanced before EVP is called, so even a record that fails to start uses up its number
        // and no nonce comes twice under this key.
        ++counter;
        int n = 0;
        // Null cipher and key keep those already set, and -1 keeps the direction. The null output
        // buffer marks the header as data to authenticate, not encrypt.
        return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) == 1
            && EVP_CipherUpdate(ctx, nullptr, &n, header, int(kHeaderBytes)) == 1;
    }

    EVP_CIPHER_CTX *ctx;
    quint64 counter = 0;
};

void putNonce(unsigned char *nonce, quint64 number)
{
    // Four zero bytes, then the number with its highest byte first: number 258 ends in the bytes 1
    // and 2.
    std::memset(nonce, 0, kNonceBytes);
    for (int i = 0; i < 8; ++i)
        nonce[kNonceBytes - 1 - i] = uchar(number >> (8 * i));
}

// One whole record sealed or opened in place, as record `number`, on whichever thread runs it:
// each thread has a context of its own, given the key anew (cheap for ChaCha20) for each record.
bool crypt(bool encrypt, const unsigned char *key, quint64 number, const unsigned char *header,
    unsigned char *body, int length, unsigned char *tag)
{
    // One context for each direction, so the cipher and direction are set once per thread and only
    // key and nonce change per record.
    struct Context
    {
        EVP_CIPHER_CTX *ctx[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
        bool ready = ctx[0] && ctx[1]
            && EVP_CipherInit_ex(ctx[0], EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 0) == 1
            && EVP_CipherInit_ex(ctx[1], EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1)
                == 1;
        ~Context()
        {
            EVP_CIPHER_CTX_free(ctx[0]);
            EVP_CIPHER_CTX_free(ctx[1]);
        }
    };
    thread_local Context context;
    EVP_CIPHER_CTX *ctx = context.ctx[encrypt ? 1 : 0];
    unsigned char nonce[kNonceBytes];
    putNonce(nonce, number);
    int n = 0, tail = 0;
    unsigned char scratch[16];
    // Input and output are the same memory, so the body is overwritten as it is processed.
    if (!context.ready || EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, -1) != 1
        || EVP_CipherUpdate(ctx, nullptr, &n, header, int(kHeaderBytes)) != 1
        || EVP_CipherUpdate(ctx, body, &n, body, length) != 1)
        return false;
    if (encrypt)
        return EVP_EncryptFinal_ex(ctx, body + n, &tail) == 1
            && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), tag) == 1;
    // By now the body already holds the decrypted bytes, though the tag is only checked here. On
    // false the caller must not use them; openOne wipes them.
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagBytes), tag) == 1
        && EVP_DecryptFinal_ex(ctx, scratch, &tail) == 1;
}

// The key as OpenSSL takes it, for records sealed or opened on other threads; wiped at the end.
struct Key
{
    explicit Key(const QByteArray &key)
    {
        // The test keeps memcpy from reading past a shorter array. Other sizes are refused by
        // CipherContext, which both State structs build from the same key.
        if (key.size() == 32)
            std::memcpy(bytes, key.constData(), 32);
    }
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    unsigned char bytes[32] = {};
};

void putLength(unsigned char *header, quint32 n)
{
    // Highest byte first, whatever the machine's own order: 256 is written as 0, 0, 1, 0.
    header[0] = uchar(n >> 24);
    header[1] = uchar(n >> 16);
    header[2] = uchar(n >> 8);
    header[3] = uchar(n);
}

quint32 getLength(const unsigned char *header)
{
    return quint32(header[0]) << 24 | quint32(header[1]) << 16 | quint32(header[2]) << 8
        | quint32(header[3]);
}
} // namespace

// The key is kept twice: inside the cipher context for seal, and as plain bytes for sealOne, which
// may run on other threads and cannot share that context.
struct RecordSealer::State
{
    explicit State(const QByteArray &key)
        : cipher(key, true)
        , key(key)
    { }
    CipherContext cipher;
    Key key;
};

RecordSealer::RecordSealer(const QByteArray &key)
    : d(std::make_unique<State>(key))
{ }

RecordSealer::~RecordSealer() = default;

// Seals on the calling thread into a new buffer, cutting the input into records of at most
// kMaxRecordBytes. Empty input gives empty output and uses no number, so it never produces an end
// record.
QByteArray RecordSealer::seal(const char *plain, qsizetype size)
{
    // Rounds up: one byte more than two full records gives three.
    const qsizetype records = (size + kMaxRecordBytes - 1) / kMaxRecordBytes;
    QByteArray out(size + records * (kHeaderBytes + kTagBytes), Qt::Uninitialized);
    auto *at = reinterpret_cast<unsigned char *>(out.data());
    const auto *from = reinterpret_cast<const unsigned char *>(plain);
    while (size > 0) {
        const int n = int(std::min(size, kMaxRecordBytes));
        putLength(at, quint32(n));
        int written = 0, tail = 0;
        // The ciphertext goes straight into the outgoing buffer: no copy of the plaintext.
        if (!d->cipher.begin(at)
            || EVP_EncryptUpdate(d->cipher.ctx, at + kHeaderBytes, &written, from, n) != 1
            || EVP_EncryptFinal_ex(d->cipher.ctx, at + kHeaderBytes + written, &tail) != 1
            || EVP_CIPHER_CTX_ctrl(
                   d->cipher.ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), at + kHeaderBytes + n)
                != 1)
            throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
        at += kHeaderBytes + n + kTagBytes;
        from += n;
        size -= n;
    }
    return out;
}

// Reserves a run of numbers and returns the first: with the counter at 5, asking for 3 returns 5
// and leaves 8. The counter is not atomic, so this must happen before work is spread over threads.
quint64 RecordSealer::takeNumbers(qsizetype records)
{
    return std::exchange(d->cipher.counter, d->cipher.counter + quint64(records));
}

// Encrypts data in place and puts header and tag in frame, leaving the caller to send header, data
// and tag in that order. It only reads the key, so calls may run side by side, provided each has
// its own number from takeNumbers.
bool RecordSealer::sealOne(quint64 number, char *data, qsizetype size, Frame &frame) const
{
    auto *header = reinterpret_cast<unsigned char *>(frame.header);
    putLength(header, quint32(size));
    return crypt(true, d->key.bytes, number, header, reinterpret_cast<unsigned char *>(data),
        int(size), reinterpret_cast<unsigned char *>(frame.tag));
}

// The end is a record of length 0. Its tag covers the header and depends on the number, so it
// cannot be forged or moved to another place in the stream without the key.
QByteArray RecordSealer::sealEnd()
{
    QByteArray out(kHeaderBytes + kTagBytes, Qt::Uninitialized);
    Frame frame;
    // The body is empty, but crypt still needs a real address: EVP takes a null output pointer to
    // mean header data.
    char nothing = 0;
    if (!sealOne(takeNumbers(1), &nothing, 0, frame))
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    std::memcpy(out.data(), frame.header, kHeaderBytes);
    std::memcpy(out.data() + kHeaderBytes, frame.tag, kTagBytes);
    return out;
}

// The caller provides one Frame for each record, in the order of the data. On an exception some of
// the data may already be encrypted, and the reserved numbers stay spent.
void RecordSealer::sealInPlace(char *data, qsizetype size, Frame *frames)
{
    const qsizetype records = recordsFor(size);
    const quint64 first = takeNumbers(records);
    std::atomic<bool> failed = false;
    // The records of one read are independent: for a large read they are sealed side by side.
    ParallelWork::run(int(records), [&](int i) {
        const qsizetype at = qsizetype(i) * kMaxRecordBytes;
        // Number, data and frame all follow from i, so the result does not depend on which thread
        // finishes first. Only the last record can be shorter.
        if (!sealOne(
                first + quint64(i), data + at, std::min(size - at, kMaxRecordBytes), frames[i]))
            failed = true;
    });
    if (failed)
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
}

struct RecordOpener::State
{
    explicit State(const QByteArray &key)
        : key(key)
        , cipher(key, false)
    { }
    Key key;

    // Feeds one piece; appends finished records' plaintext to `batch` or, for the record that
    // began in an earlier piece, hands it to `out` first.
    bool feed(const unsigned char *p, qsizetype n, QList<QByteArray> &out);

    CipherContext cipher;
    bool failed = false;
    bool acceptEnd = false;
    bool endFound = false; // its header came: nothing may follow
    bool ended = false; // and it authenticated
    unsigned char header[kHeaderBytes] = {};
    // Above 0 from a record's first header byte until its tag has been verified; midRecord relies
    // on this.
    qsizetype headerHave = 0;
    qsizetype length = 0; // plaintext bytes of the current record
    qsizetype bodyHave = 0;
    unsigned char tag[kTagBytes] = {};
    qsizetype tagHave = 0;
    // Where the current record's plaintext goes: its own buffer when it spans pieces, else
    // the piece's batch at batchStart.
    bool ownBuffer = false;
    QByteArray current;
    QByteArray batch;
    qsizetype batchUsed = 0;
    qsizetype batchStart = 0;
};

namespace {
// Moves what the piece has of a fixed-size field into it; true once the field is whole.
bool fill(
    unsigned char *field, qsizetype size, qsizetype &have, const unsigned char *&p, qsizetype &n)
{
    // Takes no more than the field lacks, so the bytes after it stay in p for the next step.
    const qsizetype take = std::min(n, size - have);
    std::memcpy(field + have, p, size_t(take));
    have += take;
    p += take;
    n -= take;
    return have == size;
}
} // namespace

// A state machine over header, body and tag that may stop at any byte and resume with the next
// piece. True means no error so far, not that a record is complete; false leaves the state
// unusable, and open then sets failed.
bool RecordOpener::State::feed(const unsigned char *p, qsizetype n, QList<QByteArray> &out)
{
    while (n > 0) {
        if (headerHave < kHeaderBytes) {
            if (ended)
                return false; // bytes after the end
            if (!fill(header, kHeaderBytes, headerHave, p, n))
                return true;
            length = qsizetype(getLength(header));
            // The length is not yet authenticated, so it is bounded before it sizes a buffer. An
            // end record counts as an error unless acceptEnd was called.
            if ((length == 0 && !acceptEnd) || length > kMaxRecordBytes || !cipher.begin(header))
                return false;
            bodyHave = 0;
            tagHave = 0;
            // A record that ends within this piece is opened into the piece's batch.
            ownBuffer = n < length + kTagBytes;
            // For a length of 100, with 60 bytes left after the header the record gets its own
            // buffer; with 100 plus the tag left it goes into the batch.
            if (ownBuffer) {
                current = QByteArray(length, Qt::Uninitialized);
            } else {
                if (batch.isNull())
                    batch = QByteArray(n, Qt::Uninitialized); // at least all that follows
                // Records in the batch lie back to back, so their plaintexts reach the caller
                // joined, without their borders.
                batchStart = batchUsed;
            }
            continue;
        }
        if (bodyHave < length) {
            const qsizetype take = std::min(n, length - bodyHave);
            auto *to = reinterpret_cast<unsigned char *>(ownBuffer ? current.data() : batch.data())
                + (ownBuffer ? 0 : batchStart) + bodyHave;
            int written = 0;
            if (EVP_DecryptUpdate(cipher.ctx, to, &written, p, int(take)) != 1
                || written != int(take))
                return false;
            bodyHave += take;
            p += take;
            n -= take;
            continue;
        }
        if (!fill(tag, kTagBytes, tagHave, p, n))
            return true;
        int tail = 0;
        unsigned char scratch[16];
        if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagBytes), tag) != 1
            || EVP_DecryptFinal_ex(cipher.ctx, scratch, &tail) != 1)
            return false;
        // Plaintext counts as finished only here, after the tag. A record with its own buffer can
        // only finish first in a piece, so appending it now, before open appends the batch, keeps
        // the stream's order.
        if (length == 0)
            ended = true;
        else if (ownBuffer)
            out.append(std::exchange(current, {}));
        else
            batchUsed = batchStart + length;
        headerHave = 0;
    }
    return true;
}

RecordOpener::RecordOpener(const QByteArray &key)
    : d(std::make_unique<State>(key))
{ }

RecordOpener::~RecordOpener() = default;

// Accepts pieces cut at any point. True with nothing added to out means that no data record has
// been completed yet.
bool RecordOpener::open(const QByteArray &received, QList<QByteArray> &out)
{
    if (d->failed)
        return false;
    const qsizetype before = out.size();
    d->batch = QByteArray();
    d->batchUsed = 0;
    if (!d->feed(
            reinterpret_cast<const unsigned char *>(received.constData()), received.size(), out)) {
        d->failed = true;
        // Nothing of what this piece carried is handed on.
        out.remove(before, out.size() - before);
        OPENSSL_cleanse(d->batch.data(), size_t(d->batch.size()));
        d->batch = QByteArray();
        return false;
    }
    // batchUsed covers only verified records. One still unfinished at the end of the piece is in
    // current instead.
    if (d->batchUsed > 0) {
        d->batch.truncate(d->batchUsed); // in place
        out.append(std::exchange(d->batch, {}));
    }
    d->batch = QByteArray();
    return true;
}

// Only reads headers: nothing is decrypted and no numbers are taken. The caller must take one
// number for each Piece, in order, the end record included. On false, out may already hold new
// pieces, which the caller has to drop.
bool RecordOpener::findRecords(char *data, qsizetype size, std::vector<Piece> &out, qsizetype *used)
{
    *used = 0;
    // The serial path may hold part of a record, and then data would not start at a header.
    if (d->failed || midRecord())
        return false;
    if (d->endFound && size > 0) {
        d->failed = true; // bytes after the end
        return false;
    }
    qsizetype at = 0;
    while (size - at >= kHeaderBytes) {
        const qsizetype length = qsizetype(getLength(reinterpret_cast<unsigned char *>(data + at)));
        if ((length == 0 && !d->acceptEnd) || length > kMaxRecordBytes) {
            d->failed = true;
            return false;
        }
        // An incomplete record is left out of used, so the caller must present it again from its
        // header on.
        if (size - at < kHeaderBytes + length + kTagBytes)
            break; // still arriving
        // The piece covers the body alone; openOne finds the header just before it and the tag
        // just after.
        out.push_back({data + at + kHeaderBytes, length});
        at += kHeaderBytes + length + kTagBytes;
        if (length == 0) {
            d->endFound = true;
            if (at < size) {
                d->failed = true;
                return false;
            }
            break;
        }
    }
    *used = at;
    return true;
}

quint64 RecordOpener::takeNumbers(qsizetype records)
{
    return std::exchange(d->cipher.counter, d->cipher.counter + quint64(records));
}

// Works on a Piece still lying between its header and tag. It is const and does not set failed, so
// whoever collects the results must call fail, as openInPlace does.
bool RecordOpener::openOne(quint64 number, const Piece &piece) const
{
    auto *body = reinterpret_cast<unsigned char *>(piece.data);
    if (crypt(false, d->key.bytes, number, body - kHeaderBytes, body, int(piece.size),
            body + piece.size))
        return true;
    // What did not authenticate is not left readable in the caller's buffer.
    OPENSSL_cleanse(body, size_t(piece.size));
    return false;
}

void RecordOpener::fail()
{
    d->failed = true;
}

// All or nothing: on false, out is back to its earlier size and used is 0. On success the
// plaintext stays in the caller's data, which must outlive the pieces.
bool RecordOpener::openInPlace(char *data, qsizetype size, std::vector<Piece> &out, qsizetype *used)
{
    // The whole records first, by their headers; then all of them are opened, side by side
    // for a large read. Nothing of them is handed on unless every one authenticates.
    const size_t before = out.size();
    if (!findRecords(data, size, out, used)) {
        out.resize(before);
        return false;
    }
    const int records = int(out.size() - before);
    // Taken on this thread before the work is shared out, so piece i gets first + i.
    const quint64 first = takeNumbers(records);
    std::atomic<bool> failed = false;
    ParallelWork::run(records, [&](int i) {
        if (!openOne(first + quint64(i), out[before + size_t(i)]))
            failed = true;
    });
    if (failed) {
        // Wipes the records that did authenticate as well, since their plaintext is already in the
        // caller's buffer.
        for (size_t i = before; i < out.size(); ++i)
            OPENSSL_cleanse(out[i].data, size_t(out[i].size));
        out.resize(before);
        *used = 0;
        fail();
        return false;
    }
    // findRecords stops at an end record, so it can only be the last piece. It is dropped from out
    // because it carries no data, but its bytes stay counted in used.
    if (out.size() > before && out.back().size == 0) {
        out.pop_back();
        d->ended = true;
    }
    return true;
}

// Takes exactly one record and leaves later bytes in the device. No value with failed false means
// that the record is not all there yet, or that open is partway through one.
std::optional<QByteArray> RecordOpener::takeRecord(
    QIODevice *device, qsizetype maxBytes, bool *failed)
{
    *failed = d->failed;
    if (d->failed || midRecord())
        return std::nullopt;
    unsigned char header[kHeaderBytes];
    // Peeking leaves the header in place, so a call that comes too early can be repeated.
    if (device->peek(reinterpret_cast<char *>(header), kHeaderBytes) < kHeaderBytes)
        return std::nullopt;
    const qsizetype length = qsizetype(getLength(header));
    // An end record is refused here even after acceptEnd.
    if (length == 0 || length > std::min(maxBytes, kMaxRecordBytes)) {
        *failed = d->failed = true;
        return std::nullopt;
    }
    const qsizetype whole = kHeaderBytes + length + kTagBytes;
    if (device->bytesAvailable() < whole)
        return std::nullopt;
    QList<QByteArray> pieces;
    // The whole record is passed at once, so open yields exactly one piece. A short read yields
    // none and counts as a failure.
    if (!open(device->read(whole), pieces) || pieces.size() != 1) {
        *failed = d->failed = true;
        return std::nullopt;
    }
    return pieces.constFirst();
}

bool RecordOpener::failed() const
{
    return d->failed;
}

bool RecordOpener::midRecord() const
{
    return d->headerHave > 0;
}

// Must be called before the end record arrives; until then a length of 0 fails the stream.
void RecordOpener::acceptEnd()
{
    d->acceptEnd = true;
}

// True only once the end record's tag has been verified, which tells a finished stream from one
// cut off.
bool RecordOpener::ended() const
{
    return d->ended;
}
