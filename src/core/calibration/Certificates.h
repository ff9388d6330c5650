#pragma once

#include "core/Answer.h"
#include "core/db/DbState.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

// The certificate commands: files attached to a calibration record, kept in the CertificateStore beside the
// ledger's file. A ledger in memory has no store and refuses them.

namespace orvessa {

/// attach_certificate: copies the file into the store (without the ledger's lock: up to 50 MB), then lists it under
/// the record. Answers {id, name, size}. Takes the lock of DbState itself.
Answer attachCertificate(DbState& state, std::int64_t calibrationId, const std::filesystem::path& source,
                         const std::atomic<bool>* cancel);
/// remove_certificate: null. The stored file stays while a snapshot may refer to it. The caller holds the lock.
Answer removeCertificate(Database& db, std::int64_t fileId);
/// save_certificate: writes a copy of the stored file to `target` (temporary file, sync, rename). Takes the lock.
Answer saveCertificate(DbState& state, std::int64_t fileId, const std::filesystem::path& target);
/// open_certificate's native half: a read-only copy of the stored file under its own name in a fresh folder of the
/// system's temporary folder, answered as its path, for the shell to open with the system's viewer. Takes the lock.
Answer certificateCopy(DbState& state, std::int64_t fileId);

} // namespace orvessa
