"""KorvaneVectorStore against the running service: LangChain's own vector store suite, unmodified,
sync and async, with the suite's embeddings computed on the client; and the service's provider
embedding the texts instead."""
from __future__ import annotations

import secrets
from typing import Iterator

import pytest
from langchain_core.documents import Document
from langchain_tests.integration_tests.vectorstores import EMBEDDING_SIZE, VectorStoreIntegrationTests

from korvane.langchain import KorvaneVectorStore
from korvane_testing.service import Service, running_service


@pytest.fixture(scope="module")
def suite_service() -> Iterator[Service]:
    """A service whose vectors have the suite's dimension."""
    with running_service(dim=EMBEDDING_SIZE) as running:
        yield running


class TestKorvaneVectorStore(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self, suite_service: Service) -> Iterator[KorvaneVectorStore]:  # type: ignore[override]
        store = KorvaneVectorStore(base_url=suite_service.base_url, api_key=suite_service.issue_key(["langchain"]),
                                   collection="lc_" + secrets.token_hex(4), embedding=self.get_embeddings())
        try:
            yield store
        finally:
            store.delete()


def test_service_embeds_when_no_embeddings_are_given(service: Service, api_key: str) -> None:
    store = KorvaneVectorStore(base_url=service.base_url, api_key=api_key, collection="lc_provider")
    ids = store.add_documents([Document(page_content="invoices are sent monthly", metadata={"collection": "mine"}),
                               Document(page_content="refunds take five days", id="refund-policy")])
    assert ids[1] == "refund-policy"
    [found] = store.similarity_search("when are invoices sent", k=1)
    # The caller's own field named like the service's stamped one comes back as it was given.
    assert (found.page_content, found.metadata, found.id) == ("invoices are sent monthly", {"collection": "mine"},
                                                              ids[0])
    assert [d.id for d in store.similarity_search("refunds", k=2, filter={"exists": {"metadata.collection": True}})]
    mmr = store.max_marginal_relevance_search("invoices refunds", k=2, fetch_k=2)
    assert {d.id for d in mmr} == set(ids)
